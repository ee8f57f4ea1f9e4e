import assert from "node:assert/strict";
import { test } from "node:test";
import { UNBOUND, scenario } from "./harness.js";
import { newChat, send, waitForAssistant, waitForChat, waitIdle } from "./steps.js";

const ANSWER = "Hello there, this answer arrives in several pieces.";
const TITLE = "Greeting the fake model";

test("a new chat's answer grows in visible steps and the sidebar takes the generated title", async (t) => {
  await scenario(t, { unbound: UNBOUND }, async (s) => {
    await waitForChat(s);
    await newChat(s);
    const activeTitle = s.page.locator(".session-row[data-active] .session-title");
    assert.equal(await activeTitle.innerText(), "New chat");

    await s.model.push(
      { content: TITLE, match: { stream: false, system_contains: "short chat title" } },
      { content: ANSWER, shape: { text_piece: 12, delay_ms: 250 }, match: { stream: true } },
    );
    // Every text the answer shows on its way, recorded by the page as it changes.
    await s.page.evaluate(() => {
      const seen = [];
      window.__answerTexts = seen;
      new MutationObserver(() => {
        const msgs = document.querySelectorAll(".assistant-message");
        const text = msgs.length ? msgs[msgs.length - 1].innerText.trim() : "";
        if (text && seen[seen.length - 1] !== text) seen.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await send(s, "Say hello in pieces");
    await waitForAssistant(s, ANSWER);
    await waitIdle(s);

    const texts = await s.page.evaluate(() => window.__answerTexts);
    const partial = new Set(texts.filter((x) => x.length > 0 && x.length < ANSWER.length && ANSWER.startsWith(x)));
    assert.ok(partial.size >= 2, `the answer grew in at least two steps before it was whole: ${JSON.stringify(texts)}`);

    await s.until(`the sidebar title "${TITLE}"`, async () => (await activeTitle.innerText()) === TITLE);
  });
});
