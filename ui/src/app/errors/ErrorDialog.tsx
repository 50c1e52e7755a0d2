// Where failures the user should see end up: the text, copy, reset (after a question) and a
// bug report by mail.
import { Anchor, Button, Group, Paper, ScrollArea, Text, ThemeIcon } from "@mantine/core";
import { IconBug, IconCopy, IconMail, IconRefresh } from "@tabler/icons-react";
import { useCallback } from "react";
import { invokePlugin } from "../../core/commands";
import { useErrorDialog } from "../../core/errorDialog";
import { Icon } from "../../core/design/Icon";
import { m } from "../../core/i18n/messages";
import { Modal } from "../../core/design/Modal";
import { resetApp } from "../settings/reset";
import { buildBugReportMailto, collectDiagnostics, supportEmail as buildSupportEmail } from "./diagnostics";
import "./errors.css";

export async function reportIssue(log: string, supportEmail: string | null = buildSupportEmail()): Promise<void> {
  if (!supportEmail) return;
  let info: string;
  try {
    info = await collectDiagnostics();
  } catch (e) {
    console.error("failed to collect diagnostics:", e);
    info = "Couldn't get info: " + String(e);
  }
  const url = buildBugReportMailto(log + "\n" + info, supportEmail);
  await invokePlugin("opener", "open_url", { url }).catch((e) => console.error("failed to open the mail draft:", e));
}

// A single click would wipe every setting, the phone pairing and the AI keys: ask first.
export async function confirmReset(): Promise<boolean> {
  try {
    return await invokePlugin("dialog", "ask", {
      title: m.resetApp(),
      message: m.resetAppQuestion(),
      kind: "warning",
      yesButtonLabel: m.resetApp(),
      noButtonLabel: m.ui_cancel(),
    });
  } catch (e) {
    console.error("failed to ask before the reset:", e);
    return false;
  }
}

export interface ErrorDialogViewProps {
  log: string;
  onClose?: () => void; // "Close" and the close control; none in the boundary fallback
  onDismiss?: () => void; // the close control and Escape
  beforeReset?: () => void;
}

export function ErrorDialogView({ log, onClose, onDismiss, beforeReset }: ErrorDialogViewProps) {
  const address = buildSupportEmail();
  return (
    <Modal
      title={m.error()}
      onClose={onDismiss ?? (() => {})}
      className="error-dialog"
      footer={
        <Group justify="flex-end">
          <Button variant="default" onClick={onClose ?? (() => {})}>
            {m.close()}
          </Button>
        </Group>
      }
    >
      <Group gap="sm" wrap="nowrap" mb="md">
        <ThemeIcon color="red" variant="light" size="lg" radius="xl">
          <Icon icon={IconBug} size={20} />
        </ThemeIcon>
        <Text fw={500}>{m.bugHappened()}</Text>
      </Group>
      <Paper withBorder radius="md" className="error-details">
        <Group justify="space-between" className="error-details-head" px="sm" py={6}>
          <Text size="sm" fw={600}>
            {m.details()}
          </Text>
          <Anchor
            component="button"
            type="button"
            size="sm"
            className="error-copy"
            onClick={() => {
              invokePlugin("clipboard-manager", "write_text", { text: log }).catch((err) => console.error("failed to copy the error:", err));
            }}
          >
            <Icon icon={IconCopy} size={14} />
            {m.copy()}
          </Anchor>
        </Group>
        <ScrollArea.Autosize mah={220} type="auto">
          <pre dir="ltr" className="error-log" data-testid="error-log">
            {log}
          </pre>
        </ScrollArea.Autosize>
      </Paper>
      <Group justify="center" gap="sm" mt="md" className="error-actions">
        <Button
          variant="light"
          color="red"
          leftSection={<Icon icon={IconRefresh} size={16} />}
          onClick={async () => {
            if (!(await confirmReset())) return;
            beforeReset?.();
            await resetApp();
          }}
        >
          {m.resetApp()}
        </Button>
        {address && (
          <Button variant="light" leftSection={<Icon icon={IconMail} size={16} />} onMouseDown={() => void reportIssue(log, address)}>
            {m.reportIssue()}
          </Button>
        )}
      </Group>
      {!address && (
        <Text size="sm" c="dimmed" ta="center" mt="xs" className="no-support-address">
          {m.noSupportAddressReport()}
        </Text>
      )}
    </Modal>
  );
}

export function ErrorDialog() {
  const { state, setState } = useErrorDialog();
  const close = useCallback(() => setState({ open: false, log: "" }), [setState]);
  const dismiss = useCallback(() => setState((s) => ({ ...s, open: false })), [setState]);
  if (!state.open) return null;
  return <ErrorDialogView log={state.log} onClose={close} onDismiss={dismiss} beforeReset={dismiss} />;
}
