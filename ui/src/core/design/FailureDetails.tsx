// The raw text of a routine failure, folded away under "Details" until asked for; always left to
// right, monospaced and selectable.
import { Anchor, Collapse, Group, Paper, ScrollArea, Text, UnstyledButton } from "@mantine/core";
import { IconChevronDown, IconCopy } from "@tabler/icons-react";
import { useState } from "react";
import { invokePlugin } from "../commands";
import { fm } from "../failures";
import { m } from "../i18n/messages";
import { Icon } from "./Icon";

export function copyText(text: string) {
  invokePlugin("clipboard-manager", "write_text", { text }).catch((err) =>
    console.error("failed to copy the error:", err),
  );
}

// The raw text, folded away until asked for.
export function FailureDetails({ log }: { log: string }) {
  const [open, setOpen] = useState(false);
  return (
    <Paper withBorder radius="md" className="error-details failure-details">
      <Group justify="space-between" className="error-details-head" px="sm" py={6} wrap="nowrap">
        <UnstyledButton className="failure-details-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          <Icon icon={IconChevronDown} size={14} className={open ? "failure-chevron open" : "failure-chevron"} />
          <Text span size="sm" fw={600}>
            {fm("failure_details")}
          </Text>
        </UnstyledButton>
        {open ? (
          <Anchor component="button" type="button" size="sm" className="error-copy" onClick={() => copyText(log)}>
            <Icon icon={IconCopy} size={14} />
            {m.copy()}
          </Anchor>
        ) : null}
      </Group>
      <Collapse expanded={open}>
        <ScrollArea.Autosize mah={160} type="auto">
          <pre dir="ltr" className="error-log" data-testid="error-log">
            {log}
          </pre>
        </ScrollArea.Autosize>
      </Collapse>
    </Paper>
  );
}
