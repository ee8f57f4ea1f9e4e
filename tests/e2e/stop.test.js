import assert from "node:assert/strict";
import { test } from "node:test";
import { UNBOUND, scenario } from "./harness.js";
import { assistantTexts, newChat, send, visible, waitForAssistant, waitForChat, waitIdle } from "./steps.js";

test("stop mid-stream keeps the partial text and the next message works", async (t) => {
  await scenario(t, { echo: true, unbound: UNBOUND }, async (s) => {
    await waitForChat(s);
    await newChat(s);
    // Three events (the role, then two pieces of text), then the stream hangs.
    await s.model.push({
      content: "Partial answer that never ends",
      shape: { text_piece: 8, break_after: 3, hang: true },
      match: { stream: true },
    });
    await send(s, "Tell me a long story");
    await waitForAssistant(s, "Partial answer");
    await s.page.getByRole("button", { name: "Stop generation" }).click();
    await waitIdle(s, 2000);
    assert.ok((await assistantTexts(s)).some((x) => x.includes("Partial answer")));
    assert.equal(await visible(s.page.getByRole("button", { name: "Stop generation" })), false);

    await s.model.push({ content: "Here is a short one.", match: { stream: true } });
    await send(s, "Then a short one");
    await waitForAssistant(s, "Here is a short one.");
    await waitIdle(s);
  });
});
