import { act, fireEvent, render, screen } from "@testing-library/react";
import { Menu } from "./Menu";

function renderMenu() {
  const picked: string[] = [];
  const onOpen = vi.fn();
  render(
    <>
      <Menu
        label="Transcript menu"
        trigger={<span>⋯</span>}
        onOpen={onOpen}
        items={[
          { label: "Rename", onSelect: () => picked.push("rename") },
          { label: "Delete", onSelect: () => picked.push("delete") },
        ]}
      />
      <button type="button">elsewhere</button>
    </>,
  );
  return { picked, onOpen, trigger: screen.getByRole("button", { name: "Transcript menu" }) };
}

const items = () => screen.queryAllByRole("menuitem").map((i) => i.textContent);

describe("menu", () => {
  it("opens on a click of its trigger, once per opening, and an item's click runs it and closes the menu", () => {
    const { picked, onOpen, trigger } = renderMenu();
    expect(items()).toEqual([]);
    fireEvent.click(trigger);
    expect(items()).toEqual(["Rename", "Delete"]);
    expect(onOpen).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete" }));
    expect(picked).toEqual(["delete"]);
    expect(items()).toEqual([]);
    fireEvent.click(trigger);
    expect(onOpen).toHaveBeenCalledTimes(2);
  });

  it("from the keyboard: the trigger keeps the focus as it opens, arrows move through the items, Escape gives the focus back", () => {
    const { trigger } = renderMenu();
    act(() => trigger.focus());
    fireEvent.click(trigger);
    expect(items()).toEqual(["Rename", "Delete"]);
    expect(screen.getByRole("button", { name: "Transcript menu" })).toBe(trigger);
    expect(document.activeElement).toBe(trigger);
    const menu = screen.getByRole("menu");
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toBe("Rename");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toBe("Delete");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toBe("Rename");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(items()).toEqual([]);
    expect(document.activeElement).toBe(trigger);
  });
});
