// One scenario's world: temp HOME and XDG folders, a git workspace, a configuration, the fake
// model, the desktop program in browser mode and a headless Chromium page on it. Every wait
// has a time-out; a page error, a rejected call or a child that ends early fails the scenario
// at once. On failure a screenshot, the page's console and the program's log are kept under
// the build tree.

import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, "../..");
export const buildDir = process.env.ORVELLO_BUILD
  ? path.resolve(process.env.ORVELLO_BUILD)
  : path.join(top, "build/release");
const desktopProgram = path.join(buildDir, "src/desktop/orvello-desktop");
const fakeModelProgram = path.join(buildDir, "src/testing/orvello-fake-model");
const artefactsRoot = path.join(buildDir, "e2e-artifacts");
const RUN_PREFIX = "orvello-e2e-";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A time-out for a race: it does not keep the process alive once the race is decided.
const deadline = (ms) => new Promise((r) => setTimeout(r, ms).unref());

export function findChromium() {
  const override = process.env.ORVELLO_CHROMIUM;
  if (override) return override;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  return null;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

function cmdlineOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0] ?? "";
  } catch {
    return "";
  }
}

// A run that was killed leaves its folder with the pids it started: those still running one
// of our programs are ended by their pid, and the folder goes.
export function sweepStaleRuns() {
  const tmp = os.tmpdir();
  for (const name of fs.readdirSync(tmp)) {
    if (!name.startsWith(RUN_PREFIX)) continue;
    const dir = path.join(tmp, name);
    let owner = 0;
    try {
      owner = Number(fs.readFileSync(path.join(dir, "owner.pid"), "utf8"));
    } catch {
      // no owner: a run that died while starting
    }
    if (owner > 0 && alive(owner)) continue;
    let pids = [];
    try {
      pids = fs.readFileSync(path.join(dir, "children.pid"), "utf8").split("\n").map(Number);
    } catch {
      // none started
    }
    for (const pid of pids) {
      if (pid > 0 && [desktopProgram, fakeModelProgram].includes(cmdlineOf(pid))) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Children still running when this process ends (a time-out, a signal) are ended by pid.
const running = new Set();
process.on("exit", () => {
  for (const pid of running) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // gone
    }
  }
});
for (const sig of ["SIGINT", "SIGTERM"]) {
  process.on(sig, () => process.exit(128 + (sig === "SIGINT" ? 2 : 15)));
}

class Child {
  constructor(name, argv, { env, cwd, logFile, runDir, onEarlyExit }) {
    this.name = name;
    this.log = fs.openSync(logFile, "a");
    this.proc = spawn(argv[0], argv.slice(1), { env, cwd, stdio: ["ignore", "pipe", this.log] });
    this.pid = this.proc.pid;
    if (this.pid) {
      running.add(this.pid);
      fs.appendFileSync(path.join(runDir, "children.pid"), `${this.pid}\n`);
    }
    this.stdout = "";
    this.exited = false;
    this.ending = false;
    this.proc.stdout.on("data", (d) => {
      this.stdout += d.toString();
      if (!this.logClosed) fs.writeSync(this.log, d);
    });
    this.done = new Promise((resolve) => {
      this.proc.on("error", (err) => {
        // Not started (or not signalled): nothing to wait for.
        this.exited = true;
        running.delete(this.pid);
        onEarlyExit(`${name}: ${err.message}`);
        resolve();
      });
      this.proc.on("exit", (code, signal) => {
        this.exited = true;
        running.delete(this.pid);
        if (!this.ending) onEarlyExit(`${name} ended early (status ${code}, signal ${signal})`);
        resolve();
      });
    });
  }

  // SIGTERM, then SIGKILL when it has not ended within the grace time.
  async end(graceMs = 5000) {
    this.ending = true;
    if (!this.exited) {
      try {
        process.kill(this.pid, "SIGTERM");
      } catch {
        // gone
      }
      const timer = deadline(graceMs).then(() => "late");
      if ((await Promise.race([this.done, timer])) === "late") {
        try {
          process.kill(this.pid, "SIGKILL");
        } catch {
          // gone
        }
        await Promise.race([this.done, deadline(2000)]);
      }
    }
    this.logClosed = true;
    fs.closeSync(this.log);
  }
}

// The fake model's base URL ("http://127.0.0.1:PORT/v1") and its control address.
export class FakeModel {
  constructor(child, baseURL) {
    this.child = child;
    this.baseURL = baseURL;
    this.control = baseURL.replace(/\/v1$/, "");
  }

  async push(...answers) {
    const res = await fetch(`${this.control}/_fake/push`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(answers),
      signal: AbortSignal.timeout(5000),
    });
    if (!res.ok) throw new Error(`fake model push: ${res.status} ${await res.text()}`);
  }

  async requests() {
    const res = await fetch(`${this.control}/_fake/requests`, { signal: AbortSignal.timeout(5000) });
    if (!res.ok) throw new Error(`fake model requests: ${res.status}`);
    return res.json();
  }
}

export class Scenario {
  constructor(name) {
    this.name = name;
    this.failures = [];
    this.console = [];
    this.children = [];
  }

  fail(text) {
    this.failures.push(text);
  }

  check() {
    if (this.failures.length > 0) throw new Error(this.failures.join("\n"));
  }

  // Polls `probe` (its truthy answer is returned) until `timeoutMs`; a failure seen meanwhile
  // ends the wait at once.
  async until(what, probe, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      this.check();
      try {
        const v = await probe();
        if (v) return v;
      } catch (err) {
        last = err;
      }
      if (Date.now() > deadline) {
        throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? `: ${last.message}` : ""}`);
      }
      await sleep(50);
    }
  }

  // `unbound`: methods the host does not offer yet, whose "unknown method" refusal is not a
  // failure (any other refusal of them still is). `expectRefusal(name, error)`: refusals the
  // scenario brings about on purpose.
  static checkPrograms() {
    for (const program of [desktopProgram, fakeModelProgram]) {
      if (!fs.existsSync(program)) throw new Error(`${program} is not built`);
    }
    if (!findChromium()) throw new Error("chromium is not on PATH");
  }

  async start({
    provider = true,
    config = "",
    toolsConfig = "",
    echo = false,
    unbound = [],
    expectRefusal = () => false,
    workspaceInConfig = true,
  } = {}) {
    this.unbound = new Set(unbound);
    this.expectRefusal = expectRefusal;
    Scenario.checkPrograms();
    sweepStaleRuns();
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), RUN_PREFIX));
    fs.writeFileSync(path.join(this.dir, "owner.pid"), String(process.pid));
    const p = (...s) => path.join(this.dir, ...s);
    for (const d of ["home/.config/orvello", "home/.local/share", "home/.cache", "ws", "cwd"]) {
      fs.mkdirSync(p(d), { recursive: true });
    }
    this.home = p("home");
    this.workspace = fs.realpathSync(p("ws"));
    this.log = p("program.log");
    this.env = {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: this.home,
      XDG_CONFIG_HOME: p("home/.config"),
      XDG_DATA_HOME: p("home/.local/share"),
      XDG_CACHE_HOME: p("home/.cache"),
      XDG_STATE_HOME: p("home/.local/state"),
      LANG: "C.UTF-8",
      TZ: "UTC",
    };
    const git = (...args) =>
      execFileSync("git", args, { cwd: this.workspace, env: this.env, stdio: "ignore", timeout: 10000 });
    git("init", "-q", "-b", "main");
    fs.writeFileSync(path.join(this.workspace, "README.md"), "# demo\n");
    git("-c", "user.name=e2e", "-c", "user.email=e2e@127.0.0.1", "add", "README.md");
    git("-c", "user.name=e2e", "-c", "user.email=e2e@127.0.0.1", "commit", "-q", "-m", "start");

    const onEarlyExit = (text) => this.fail(text);
    const model = new Child("orvello-fake-model", [fakeModelProgram, ...(echo ? ["--echo"] : [])], {
      env: this.env,
      cwd: p("cwd"),
      logFile: p("fake-model.log"),
      runDir: this.dir,
      onEarlyExit,
    });
    this.children.push(model);
    const baseURL = await this.until("the fake model's address", () => {
      const line = model.stdout.split("\n")[0];
      return model.stdout.includes("\n") && line.startsWith("http://127.0.0.1:") ? line : null;
    }, 10000);
    this.model = new FakeModel(model, baseURL);

    let text = "";
    if (provider) {
      text +=
        "model:\n  provider: openai\n  model: fake-model\n  api_key: sk-e2e\n" +
        `  api_base: ${baseURL}\n`;
    }
    text += "trust:\n  allow_local_endpoints: true\n";
    if (workspaceInConfig || toolsConfig) {
      text += "tools:\n";
      if (workspaceInConfig) text += `  workspace_root: ${this.workspace}\n`;
      text += toolsConfig;
    }
    text += config;
    fs.writeFileSync(p("home/.config/orvello/config.yaml"), text);

    const urlFile = p("url");
    const app = new Child(
      "orvello-desktop",
      [desktopProgram, "--browser", "--test-hooks", "--url-file", urlFile],
      { env: this.env, cwd: this.workspace, logFile: this.log, runDir: this.dir, onEarlyExit },
    );
    this.children.push(app);
    this.app = app;
    this.url = await this.until("the program's address", () => {
      try {
        const t = fs.readFileSync(urlFile, "utf8");
        return t.endsWith("\n") ? t.trim() : null;
      } catch {
        return null;
      }
    }, 60000);
    this.origin = this.url.slice(0, this.url.indexOf("/#t="));
    this.token = this.url.slice(this.url.indexOf("#t=") + 3);

    const executablePath = findChromium();
    if (!executablePath) throw new Error("chromium is not on PATH");
    this.browser = await chromium.launch({
      executablePath,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
      env: { ...this.env, HOME: p("browser-home") },
      timeout: 60000,
    });
    this.context = await this.browser.newContext({ viewport: { width: 1280, height: 800 } });
    this.context.setDefaultTimeout(15000);
    this.page = await this.context.newPage();
    this.watch(this.page);
    await this.page.goto(this.url, { timeout: 30000 });
    return this;
  }

  watch(page) {
    page.on("console", (m) => this.console.push(`[${m.type()}] ${m.text()}`));
    page.on("pageerror", (err) => {
      this.console.push(`[pageerror] ${err.stack ?? err.message}`);
      this.fail(`page error: ${err.message}`);
    });
    page.on("response", async (res) => {
      if (!res.url().includes("/api/call/")) return;
      try {
        const body = await res.json();
        if (body && body.ok === false) {
          const name = res.url().split("/api/call/")[1];
          if (this.unbound?.has(name) && body.error === `unknown method: ${name}`) return;
          if (this.expectRefusal?.(name, String(body.error))) return;
          this.fail(`call ${name} rejected: ${body.error}`);
        }
      } catch {
        // not JSON (a refused request is caught by the page)
      }
    });
  }

  // A reload of the page with a fresh copy of the address (the page drops its fragment).
  async reload() {
    await this.page.goto(this.url, { timeout: 30000 });
  }

  // Queues folder and file picker answers in the program.
  async scriptPickers(body) {
    const res = await fetch(`${this.origin}/api/test/pickers`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Orvello-Token": this.token, Origin: this.origin },
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(5000),
    });
    if (!res.ok) throw new Error(`pickers: ${res.status} ${await res.text()}`);
  }

  async finish(testContext, passed) {
    if (!passed || this.failures.length > 0) {
      const dir = path.join(artefactsRoot, this.name.replace(/[^A-Za-z0-9_-]+/g, "_"));
      fs.rmSync(dir, { recursive: true, force: true });
      fs.mkdirSync(dir, { recursive: true });
      try {
        if (this.page) await this.page.screenshot({ path: path.join(dir, "page.png"), timeout: 5000 });
      } catch {
        // no page to show
      }
      fs.writeFileSync(path.join(dir, "console.txt"), this.console.join("\n") + "\n");
      for (const f of ["program.log", "fake-model.log"]) {
        try {
          if (this.dir) fs.copyFileSync(path.join(this.dir, f), path.join(dir, f));
        } catch {
          // not started
        }
      }
      testContext?.diagnostic?.(`artefacts in ${dir}`);
    }
    try {
      await Promise.race([this.browser?.close(), deadline(10000)]);
    } catch {
      // already gone
    }
    for (const c of [...this.children].reverse()) await c.end();
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Runs `body` in a fresh scenario and always tears it down.
export async function scenario(t, options, body) {
  const s = new Scenario(t.name);
  let passed = false;
  try {
    await s.start(options);
    await body(s);
    s.check();
    passed = true;
  } finally {
    await s.finish(t, passed);
  }
}

// Methods of the page that the host does not bind yet.
export const UNBOUND = (process.env.ORVELLO_E2E_UNBOUND ?? "").split(",").filter(Boolean);
