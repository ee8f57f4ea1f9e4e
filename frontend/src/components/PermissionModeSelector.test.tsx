// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PermissionModeSelector } from "./PermissionModeSelector";

afterEach(() => cleanup());

describe("PermissionModeSelector", () => {
  it.each([
    ["yolo", "Full Access"],
    ["confirm_writes", "Ask Mode"],
    ["anything", "Ask Mode"],
  ])("icon variant for %j reads %j and switches through its menu", async (value, label) => {
    const onChange = vi.fn();
    const user = userEvent.setup();
    render(<PermissionModeSelector variant="icon" value={value} onChange={onChange} />);
    const button = screen.getByRole("button", { name: `Permissions: ${label}` });
    expect(button.getAttribute("title")).toBe(`Mode: ${label}`);
    await user.click(button);
    expect(screen.getByRole("menuitemradio", { name: label }).getAttribute("aria-checked")).toBe("true");
    await user.click(screen.getByRole("menuitemradio", { name: "Full Access" }));
    expect(onChange).toHaveBeenCalledWith("yolo");
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("icon menu closes on a press outside", async () => {
    const user = userEvent.setup();
    render(<PermissionModeSelector variant="icon" value="yolo" onChange={() => {}} />);
    await user.click(screen.getByRole("button", { name: "Permissions: Full Access" }));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("settings variant is a radio list with hints", async () => {
    const onChange = vi.fn();
    const user = userEvent.setup();
    render(<PermissionModeSelector variant="settings" value="confirm_writes" onChange={onChange} />);
    expect(screen.getByText("Ask before writes and external actions")).toBeTruthy();
    expect((screen.getByRole("radio", { name: /Ask Mode/ }) as HTMLInputElement).checked).toBe(true);
    await user.click(screen.getByRole("radio", { name: /Full Access/ }));
    expect(onChange).toHaveBeenCalledWith("yolo");
  });
});
