import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { UNBOUND, scenario } from "./harness.js";
import { newChat, send, visible, waitForAssistant, waitForChat, waitIdle, waitToolLine } from "./steps.js";

test("a reload keeps the session, its transcript and tool lines, and the collapsed sidebar", async (t) => {
  const options = {
    echo: true,
    unbound: UNBOUND,
    toolsConfig: "  confirm_writes: false\n",
    expectRefusal: (name) => name === "ReadWorkspaceFile",
  };
  await scenario(t, options, async (s) => {
    await waitForChat(s);
    await newChat(s);
    await s.model.push(
      {
        tool_calls: [{ id: "call_w", name: "write", arguments: JSON.stringify({ path: "notes.txt", content: "kept\n" }) }],
        match: { stream: true },
      },
      { content: "Saved your notes.", match: { stream: true } },
    );
    await send(s, "Save my notes");
    await waitToolLine(s, "write", "success");
    await waitForAssistant(s, "Saved your notes.");
    await waitIdle(s);
    assert.equal(fs.readFileSync(path.join(s.workspace, "notes.txt"), "utf8"), "kept\n");
    const sessionId = await s.page.locator(".session-row[data-active]").getAttribute("data-session-id");
    const title = await s.page.locator(".session-row[data-active] .session-title").innerText();
    await s.page.getByRole("button", { name: "Collapse sidebar" }).click();
    await s.until("the collapsed sidebar", () => visible(s.page.getByRole("button", { name: "Expand sidebar" })));

    let tokenRefused = false;
    s.page.on("response", (res) => {
      if (res.url().includes("/api/") && res.status() === 401) tokenRefused = true;
    });
    await s.page.reload({ timeout: 30000 });
    await waitForChat(s);

    const active = s.page.locator(".session-row[data-active]");
    await s.until("the session listed and active", async () => (await active.count()) === 1);
    assert.equal(await active.getAttribute("data-session-id"), sessionId);
    assert.equal(await s.page.locator(".session-row").count(), 1);
    assert.equal(await active.locator(".session-title").textContent(), title);
    await s.until("the user message hydrated", () => visible(s.page.locator(".user-bubble", { hasText: "Save my notes" })));
    await waitForAssistant(s, "Saved your notes.");
    await waitToolLine(s, "write", "success");
    assert.equal(await visible(s.page.getByRole("button", { name: "Expand sidebar" })), true);
    assert.equal(tokenRefused, false, "no call was refused for its token after the reload");
    assert.ok(!s.page.url().includes("#t="), "the page address carries no token");
  });
});
