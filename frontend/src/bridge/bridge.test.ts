// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ConfigView, LocalFileAttachment, MCPServerView } from "../api/types";
import { installFakeBridge } from "../test/fakeBridge";
import { TOKEN_HEADER, browserTransport } from "./browser";
import { HostError, api, call, on, pickTransport, setTransport, takeToken } from "./index";
import type { Transport } from "./transport";
import { windowTransport } from "./window";

afterEach(() => setTransport(null));

describe("window transport", () => {
  function shell(answer: (req: { id: number; method: string; args: unknown[] }) => object) {
    const requests: unknown[] = [];
    const listens: unknown[] = [];
    const onCall = (e: Event) => {
      const detail = (e as CustomEvent<unknown>).detail;
      requests.push(detail);
      const req = JSON.parse(detail as string) as { id: number; method: string; args: unknown[] };
      queueMicrotask(() =>
        window.dispatchEvent(
          new CustomEvent("orvello:reply", { detail: JSON.stringify({ id: req.id, ...answer(req) }) }),
        ),
      );
    };
    const onListen = (e: Event) => listens.push(JSON.parse((e as CustomEvent<string>).detail));
    window.addEventListener("orvello:call", onCall);
    window.addEventListener("orvello:listen", onListen);
    const emit = (batch: unknown) =>
      window.dispatchEvent(new CustomEvent("orvello:emit", { detail: JSON.stringify(batch) }));
    const close = () => {
      window.removeEventListener("orvello:call", onCall);
      window.removeEventListener("orvello:listen", onListen);
    };
    return { requests, listens, emit, close };
  }

  it("sends calls as JSON text and settles them from the replies", async () => {
    const sh = shell((req) =>
      req.method === "AppVersion" ? { ok: true, result: "1.2.3" } : { ok: false, error: "desktop is not ready" },
    );
    setTransport(windowTransport(window));
    await expect(api.AppVersion()).resolves.toBe("1.2.3");
    const failed = api.ListSessions();
    await expect(failed).rejects.toBeInstanceOf(HostError);
    await expect(failed).rejects.toThrow("desktop is not ready");
    expect(typeof sh.requests[0]).toBe("string");
    expect(JSON.parse(sh.requests[1] as string)).toMatchObject({ method: "ListSessions", args: [] });
    sh.close();
  });

  it("asks for events once a listener is in place, and routes batches by name", () => {
    const sh = shell(() => ({ ok: true, result: null }));
    const t = windowTransport(window);
    expect(sh.listens).toEqual([]);
    const got: unknown[] = [];
    const titles: unknown[] = [];
    const off = t.subscribe("orvello:event", (v) => got.push(v));
    t.subscribe("orvello:session-title", (v) => titles.push(v));
    expect(sh.listens).toEqual([{ after: 0 }]);
    sh.emit([
      { seq: 1, name: "orvello:event", value: { type: "x" } },
      { seq: 2, name: "orvello:session-title", value: { session_id: "s", title: "T" } },
    ]);
    sh.emit("not a batch");
    off();
    sh.emit([{ seq: 3, name: "orvello:event", value: { type: "y" } }]);
    expect(got).toEqual([{ type: "x" }]);
    expect(titles).toEqual([{ session_id: "s", title: "T" }]);
    sh.close();
  });
});

describe("browser transport", () => {
  function stream(chunks: string[]): Response {
    const enc = new TextEncoder();
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (const ch of chunks) c.enqueue(enc.encode(ch));
        c.close();
      },
    });
    return new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } });
  }

  it("posts calls with the token and reads the outcome", async () => {
    const fetchMock = vi.fn(async (url: string, init?: RequestInit) => {
      const method = url.slice("/api/call/".length);
      if (method === "Echo") {
        return Response.json({ ok: true, result: JSON.parse(init!.body as string) });
      }
      if (method === "Fail") return Response.json({ ok: false, error: "model name is required" });
      return new Response("bad token", { status: 401 });
    });
    const t = browserTransport({ token: "tok", fetch: fetchMock as unknown as typeof fetch });
    await expect(t.call("Echo", ["a", 1])).resolves.toEqual(["a", 1]);
    await expect(t.call("Fail", [])).rejects.toThrow("model name is required");
    await expect(t.call("Other", [])).rejects.toThrow("bad token");
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe("/api/call/Echo");
    expect(init?.method).toBe("POST");
    expect((init?.headers as Record<string, string>)[TOKEN_HEADER]).toBe("tok");
    expect((init?.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
  });

  it("reads the event stream, resumes after the last id and passes a gap on", async () => {
    const urls: string[] = [];
    const headers: unknown[] = [];
    const responses = [
      stream([
        ": keep-alive\n\nid: 1\nevent: orvello:event\ndata: {\"type\":\n",
        "data: \"a\"}\n\nid: 2\nevent: orvello:session-title\ndata: {\"session_id\":\"s\",\"title\":\"T\"}\n\n",
      ]),
      stream(["id: 9\r\nevent: gap\r\ndata: {\"from\":3,\"to\":9}\r\n\r\n"]),
    ];
    let idle!: () => void;
    const done = new Promise<void>((r) => (idle = r));
    const fetchMock = vi.fn(async (url: string, init?: RequestInit) => {
      urls.push(url);
      headers.push(init?.headers);
      const next = responses.shift();
      if (!next) {
        idle();
        return new Response("", { status: 503 });
      }
      return next;
    });
    const t = browserTransport({
      token: "tok",
      fetch: fetchMock as unknown as typeof fetch,
      setTimeout: (fn) => setTimeout(fn, 0),
    });
    const got: [string, unknown][] = [];
    for (const name of ["orvello:event", "orvello:session-title", "gap"]) {
      t.subscribe(name, (v) => got.push([name, v]));
    }
    await done;
    expect(urls).toEqual(["/api/events?after=0", "/api/events?after=2", "/api/events?after=9"]);
    expect(headers[0]).toMatchObject({ [TOKEN_HEADER]: "tok" });
    expect(got).toEqual([
      ["orvello:event", { type: "a" }],
      ["orvello:session-title", { session_id: "s", title: "T" }],
      ["gap", { from: 3, to: 9 }],
    ]);
  });

  it("takes the token from the fragment into session storage and removes the fragment", () => {
    window.history.replaceState(null, "", "/?x=1#t=s3cr%2Bt");
    expect(takeToken(window)).toBe("s3cr+t");
    expect(window.location.hash).toBe("");
    expect(window.location.search).toBe("?x=1");
    expect(sessionStorage.getItem("orvello-token")).toBe("s3cr+t");
    // A reload finds it again.
    expect(takeToken(window)).toBe("s3cr+t");
    expect(pickTransport(window).kind).toBe("browser");
    sessionStorage.clear();
    expect(pickTransport(window).kind).toBe("none");
  });
});

describe("without a host", () => {
  it("rejects calls and subscribes to nothing", async () => {
    setTransport(pickTransport(undefined));
    await expect(call("AppVersion")).rejects.toBeInstanceOf(HostError);
    const off = on("orvello:event", () => {});
    expect(() => off()).not.toThrow();
  });

  it("a subscription that throws warns and answers a no-op", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const broken: Transport = {
      kind: "window",
      call: () => Promise.resolve(null),
      subscribe: () => {
        throw new Error("no events here");
      },
    };
    setTransport(broken);
    const off = on("orvello:event", () => {});
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("orvello:event"), expect.any(Error));
    expect(() => off()).not.toThrow();
  });
});

describe("records sent in the host's shape", () => {
  it("keeps only the host's keys, nested records and lists too", async () => {
    const bridge = installFakeBridge({
      SaveConfig: () => null,
      ValidateProvider: () => null,
      AddMCPServer: () => ({ enabled: true, servers: [] }),
      SendUserMessageWithAttachments: () => null,
    });
    const view = {
      needs_onboarding: false,
      config_path: "/c.yaml",
      draftStep: 2,
      model: { provider: "openai", model: "gpt-4o", models: ["gpt-4o"], api_key: "", uiOnly: true, context_windows: { "gpt-4o": 128000 } },
      providers: {
        active_id: "openai",
        items: [{ id: "openai", name: "OpenAI", logo: "x.png", models: [{ id: "gpt-4o", enabled: true, label: "GPT" }] }],
      },
      tools: { workspace_root: "", permission_policy: "yolo", confirm_writes: false, mcp: { enabled: false, servers: null } },
      appearance: { theme: "dark", custom_css: "", preview: true },
      channels: { wechat: { enabled: false, stream: false, render: false, qr: "x" } },
      wechat: { enabled: false, allowed_users: ["a"], extra: 1 },
      memory: null,
      desktop_stream: true,
    } as unknown as ConfigView;
    await api.SaveConfig(view);
    await api.ValidateProvider({ ...view.model, extra: "x" } as unknown as ConfigView["model"]);
    await api.AddMCPServer({ id: "m", url: "https://x", permissions: { read: true, write: false, admin: true }, dirty: true } as unknown as MCPServerView);
    await api.SendUserMessageWithAttachments("s", "t", "c", [
      { name: "a.txt", path: "/a.txt", size: 1, mime_type: "text/plain", content: "a", encoding: "utf-8", confirmed: true, supported: true, preview: "a" } as unknown as LocalFileAttachment,
    ]);
    const [saved] = bridge.callsOf("SaveConfig")[0]!;
    expect(saved).toEqual({
      needs_onboarding: false,
      config_path: "/c.yaml",
      model: { provider: "openai", model: "gpt-4o", models: ["gpt-4o"], api_key: "", context_windows: { "gpt-4o": 128000 } },
      providers: { active_id: "openai", items: [{ id: "openai", name: "OpenAI", models: [{ id: "gpt-4o", enabled: true }] }] },
      tools: { workspace_root: "", permission_policy: "yolo", confirm_writes: false, mcp: { enabled: false, servers: null } },
      appearance: { theme: "dark", custom_css: "" },
      channels: { wechat: { enabled: false, stream: false, render: false } },
      wechat: { enabled: false, allowed_users: ["a"] },
      memory: null,
      desktop_stream: true,
    });
    expect(bridge.callsOf("ValidateProvider")[0]![0]).not.toHaveProperty("extra");
    expect(bridge.callsOf("AddMCPServer")[0]![0]).toEqual({ id: "m", url: "https://x", permissions: { read: true, write: false } });
    expect(bridge.callsOf("SendUserMessageWithAttachments")[0]![3]).toEqual([
      { name: "a.txt", path: "/a.txt", size: 1, mime_type: "text/plain", content: "a", encoding: "utf-8", confirmed: true, supported: true },
    ]);
  });
});

