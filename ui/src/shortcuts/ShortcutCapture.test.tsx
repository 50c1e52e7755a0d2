import { createEvent, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installGuards } from "../app/startup";
import { ShortcutCapture } from "./ShortcutCapture";

function setup(value = "CmdOrCtrl+Shift+R") {
  const onChange = vi.fn();
  const onCapturingChange = vi.fn();
  const view = render(
    <ShortcutCapture
      value={value}
      defaultValue="CmdOrCtrl+Shift+R"
      onChange={onChange}
      onCapturingChange={onCapturingChange}
    />,
  );
  return { onChange, onCapturingChange, view };
}

describe("shortcut capture control", () => {
  it("captures a combination with a modifier and closes", () => {
    const { onChange, onCapturingChange } = setup();
    fireEvent.click(screen.getByLabelText("Change shortcut"));
    expect(screen.getByText("Press the keys…")).toBeTruthy();
    expect(onCapturingChange).toHaveBeenLastCalledWith(true);
    fireEvent.keyDown(window, { key: "a", code: "KeyA" });
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog").textContent).toContain("A");
    fireEvent.keyDown(window, { key: "d", code: "KeyD", altKey: true });
    expect(onChange).toHaveBeenCalledWith("Alt+D");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(onCapturingChange).toHaveBeenLastCalledWith(false);
  });

  it("Escape closes without change; a preset sets itself; Reset only away from the default", () => {
    const { onChange, view } = setup("Alt+Space");
    expect(screen.getByText("Reset")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Change shortcut"));
    fireEvent.keyDown(window, { key: "Escape", code: "Escape" });
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByLabelText("Change shortcut"));
    const presets = screen.getAllByRole("button", { pressed: true });
    expect(presets).toHaveLength(1);
    expect(presets[0].textContent).toBe("AltSpace");
    fireEvent.click(screen.getAllByRole("button", { pressed: false }).find((b) => b.textContent === "CtrlShiftD")!);
    expect(onChange).toHaveBeenCalledWith("CmdOrCtrl+Shift+D");
    view.rerender(<ShortcutCapture value="CmdOrCtrl+Shift+R" defaultValue="CmdOrCtrl+Shift+R" onChange={onChange} />);
    expect(screen.queryByText("Reset")).toBeNull();
  });

  it("says capture is off when it goes away", () => {
    const { onCapturingChange, view } = setup();
    fireEvent.click(screen.getByLabelText("Change shortcut"));
    view.unmount();
    expect(onCapturingChange).toHaveBeenLastCalledWith(false);
  });
});

describe("shortcut capture under the page's key guards", () => {
  it.each([
    ["Ctrl+Shift+R", { key: "R", code: "KeyR", ctrlKey: true, shiftKey: true }, "CmdOrCtrl+Shift+R"],
    ["Ctrl+Shift+I", { key: "I", code: "KeyI", ctrlKey: true, shiftKey: true }, "CmdOrCtrl+Shift+I"],
    ["Ctrl+R", { key: "r", code: "KeyR", ctrlKey: true }, "CmdOrCtrl+R"],
  ])("captures %s, which the guards keep from the page", (_, key, accelerator) => {
    const off = installGuards();
    try {
      const { onChange } = setup("Alt+Space");
      const below = vi.fn();
      document.body.addEventListener("keydown", below);
      fireEvent.click(screen.getByLabelText("Change shortcut"));
      const event = createEvent.keyDown(window, key);
      fireEvent(window, event);
      expect(onChange).toHaveBeenCalledWith(accelerator);
      expect(event.defaultPrevented).toBe(true);
      fireEvent.keyDown(document.body, key);
      expect(below).not.toHaveBeenCalled();
      document.body.removeEventListener("keydown", below);
    } finally {
      off();
    }
  });
});
