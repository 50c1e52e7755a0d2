// A menu on Mantine's, under its trigger: arrow keys (wrapping), Home and End move; Escape
// closes and gives the focus back to the trigger; Tab, a click outside and a click on an item
// close it.
import { Menu as MantineMenu, UnstyledButton } from "@mantine/core";
import { useState, type ReactNode } from "react";

export interface MenuItem {
  label: string;
  onSelect: () => void;
  disabled?: boolean;
  danger?: boolean;
  icon?: ReactNode;
}

export function Menu({
  label,
  trigger,
  items,
  onOpen,
}: {
  label: string;
  trigger: ReactNode;
  items: MenuItem[];
  onOpen?: () => void;
}) {
  const [open, setOpen] = useState(false);
  return (
    <MantineMenu
      opened={open}
      onChange={(next) => {
        if (next && !open) onOpen?.();
        setOpen(next);
      }}
      position="bottom-end"
      loop
      closeOnItemClick
      closeOnEscape
      returnFocus
      trapFocus={false}
      shadow="md"
      width={200}
    >
      <MantineMenu.Target>
        <UnstyledButton className="menu-trigger" aria-label={label} title={label}>
          {trigger}
        </UnstyledButton>
      </MantineMenu.Target>
      <MantineMenu.Dropdown
        aria-label={label}
        onKeyDown={(e) => {
          if (e.key === "Tab") setOpen(false);
        }}
      >
        {items.map((item) => (
          <MantineMenu.Item
            key={item.label}
            disabled={item.disabled}
            color={item.danger ? "red" : undefined}
            leftSection={item.icon}
            onClick={() => item.onSelect()}
          >
            {item.label}
          </MantineMenu.Item>
        ))}
      </MantineMenu.Dropdown>
    </MantineMenu>
  );
}
