// Steps shared by the scenarios, driven by the page's own labels and texts.

export async function visible(locator) {
  return (await locator.count()) > 0 && (await locator.first().isVisible());
}

// Waits for the page to be past start-up (the chat column shown).
export async function waitForChat(s) {
  await s.until("the chat view", () => visible(s.page.locator(".chat-slot")), 60000);
  // A method the host does not offer yet leaves a toast over the composer's buttons.
  if (s.unbound.size > 0) {
    const dismiss = s.page.getByRole("region", { name: "Notifications" }).getByRole("button", { name: "Dismiss" });
    while ((await dismiss.count()) > 0) await dismiss.first().click();
  }
}

export async function newChat(s) {
  const page = s.page;
  const before = await page.locator(".session-row").count();
  await page.getByRole("button", { name: "New chat" }).click();
  await s.until("a new session in the sidebar", async () => (await page.locator(".session-row").count()) > before);
  await s.until("the new session to be active", () => visible(page.locator(".session-row[data-active]")));
  await s.until("the message field", () => visible(page.getByRole("textbox", { name: "Message" })));
}

export async function send(s, text) {
  const page = s.page;
  const field = page.getByRole("textbox", { name: "Message" });
  await s.until("the message field to take input", async () => {
    await field.fill(text);
    return (await field.inputValue()) === text;
  });
  await field.press("Enter");
  await s.until(`the message "${text}" in the transcript`, () =>
    visible(s.page.locator(".user-bubble", { hasText: text })),
  );
}

export function assistantTexts(s) {
  return s.page.locator(".assistant-message").allInnerTexts();
}

export async function waitForAssistant(s, text, timeoutMs = 15000) {
  await s.until(`the answer "${text}"`, async () => (await assistantTexts(s)).some((t) => t.includes(text)), timeoutMs);
}

export async function waitIdle(s, timeoutMs = 15000) {
  await s.until("the turn to end (the Send button back)", () => visible(s.page.getByRole("button", { name: "Send" })), timeoutMs);
}

// The tool line of a tool call, once it has the given status.
export async function waitToolLine(s, tool, status, timeoutMs = 15000) {
  return s.until(`a ${tool} tool line with status ${status}`, async () => {
    const lines = s.page.locator(`.tool-line[data-tool="${tool}"][data-status="${status}"]`);
    return (await lines.count()) > 0 ? lines : null;
  }, timeoutMs);
}
