// In place of the shortcut capture on a desktop that binds shortcuts itself: the command for its
// keyboard settings, with a Copy button.
import { Button, Code, Group } from "@mantine/core";
import { IconCheck, IconCopy } from "@tabler/icons-react";
import { useEffect, useState } from "react";
import { invokePlugin } from "../../../core/commands";
import { st } from "../messages";
import "./desktopShortcutCommand.css";

export function DesktopShortcutCommand({ command }: { command: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () =>
    invokePlugin("clipboard-manager", "write_text", { text: command })
      .then(() => setCopied(true))
      .catch((e) => console.error("failed to copy the command:", e));
  return (
    // A command reads left to right in every language.
    <Group gap="xs" wrap="nowrap" dir="ltr" className="desktop-shortcut-command">
      <Code className="desktop-shortcut-command-text" aria-label={st("shortcut_command")}>
        {command}
      </Code>
      <Button
        size="xs"
        variant="default"
        onClick={() => void copy()}
        leftSection={copied ? <IconCheck size={14} /> : <IconCopy size={14} />}
        className="desktop-shortcut-command-copy"
      >
        {copied ? st("shortcut_copied") : st("shortcut_copy")}
      </Button>
    </Group>
  );
}
