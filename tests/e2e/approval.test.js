import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { UNBOUND, scenario } from "./harness.js";
import { newChat, send, waitForAssistant, waitForChat, waitIdle, waitToolLine } from "./steps.js";

const writeCall = (id, file, content) => ({
  tool_calls: [{ id, name: "write", arguments: JSON.stringify({ path: file, content }) }],
  match: { stream: true },
});

test("confirm_writes: approve writes the file, deny refuses it and tells the model", async (t) => {
  const options = {
    echo: true,
    unbound: UNBOUND,
    toolsConfig: "  confirm_writes: true\n",
    // The change preview reads the file before it exists.
    expectRefusal: (name) => name === "ReadWorkspaceFile",
  };
  await scenario(t, options, async (s) => {
    await waitForChat(s);
    await newChat(s);
    const prompt = s.page.getByRole("region", { name: "Approval request" });

    await s.model.push(writeCall("call_ok", "hello.txt", "Hello from the approved write\n"), {
      content: "Wrote hello.txt.",
      match: { stream: true },
    });
    await send(s, "Create hello.txt");
    await s.until("the approval prompt with the change preview", async () =>
      (await prompt.count()) > 0 && (await prompt.innerText()).includes("Hello from the approved write"),
    );
    assert.ok((await prompt.innerText()).includes("hello.txt"));
    await prompt.getByRole("button", { name: /^Approve/ }).click();
    await waitToolLine(s, "write", "success");
    await waitForAssistant(s, "Wrote hello.txt.");
    await waitIdle(s);
    assert.equal(fs.readFileSync(path.join(s.workspace, "hello.txt"), "utf8"), "Hello from the approved write\n");

    await s.model.push(writeCall("call_no", "denied.txt", "Should never be written\n"), {
      content: "Understood, I left it alone.",
      match: { stream: true },
    });
    await send(s, "Create denied.txt");
    await s.until("the second approval prompt", async () =>
      (await prompt.count()) > 0 && (await prompt.innerText()).includes("Should never be written"),
    );
    await prompt.getByRole("button", { name: /^Deny/ }).click();
    await waitToolLine(s, "write", "error");
    await waitForAssistant(s, "Understood, I left it alone.");
    await waitIdle(s);
    assert.equal(fs.existsSync(path.join(s.workspace, "denied.txt")), false);

    // The request after the refusal carries it as the call's result.
    const turns = (await s.model.requests()).filter((r) => r.stream);
    const last = turns[turns.length - 1].body;
    const result = last.messages.find((m) => m.role === "tool" && m.tool_call_id === "call_no");
    assert.ok(result, "the tool result of the denied call is in the model's next request");
    assert.match(JSON.stringify(result.content), /denied/);
  });
});
