import assert from "node:assert/strict";
import { test } from "node:test";
import { UNBOUND, scenario } from "./harness.js";
import { newChat, send, visible, waitForAssistant, waitForChat, waitIdle } from "./steps.js";

test("first run: onboarding to the fake provider, then chat after a reload", async (t) => {
  await scenario(t, { provider: false, workspaceInConfig: false, echo: true, unbound: UNBOUND }, async (s) => {
    const page = s.page;
    const dialog = page.getByRole("dialog");
    const heading = (name) => dialog.getByRole("heading", { name });
    await s.until("the onboarding's first step", () => visible(heading("Choose a model")), 60000);

    await dialog.getByLabel("API base URL (optional)").fill(s.model.baseURL);
    await dialog.getByLabel("Add model").fill("fake-model");
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    await dialog.getByRole("radio", { name: "fake-model" }).check();
    await dialog.getByRole("button", { name: "Continue" }).click();

    await s.until("the key step", () => visible(heading("Add API key")));
    await dialog.getByLabel("API key").fill("sk-e2e-first-run");
    await dialog.getByRole("button", { name: "Test and continue" }).click();
    await s.until("the preferences step (the key test passed)", async () => {
      const err = dialog.getByRole("alert");
      if (await visible(err)) throw new Error(`key test failed: ${await err.innerText()}`);
      return visible(heading("Confirm preferences"));
    });

    await s.scriptPickers({ directories: [s.workspace] });
    await dialog.getByRole("button", { name: "Browse…" }).click();
    await s.until("the picked workspace", async () => (await dialog.locator("#onboarding-workspace").inputValue()) === s.workspace);
    await dialog.getByRole("button", { name: "Finish" }).click();
    await s.until("the onboarding to close", async () => (await dialog.count()) === 0);

    await page.reload({ timeout: 30000 });
    await waitForChat(s);
    assert.equal(await visible(heading("Choose a model")), false, "no onboarding after the reload");

    await newChat(s);
    await send(s, "Hello fake model");
    await waitForAssistant(s, "You said: Hello fake model");
    await waitIdle(s);
    const turn = (await s.model.requests()).filter((r) => r.stream).at(-1);
    assert.equal(turn.body.model, "fake-model");
  });
});
