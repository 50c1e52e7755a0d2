// Where failures the user should see end up. A known failure reads as a plain sentence with its
// action and the raw text under "Details"; anything else is a bug: the text, copy, reset (after a
// question) and a bug report by mail.
import { Anchor, Button, Group, Paper, ScrollArea, Stack, Text, ThemeIcon } from "@mantine/core";
import {
  IconAlertTriangle,
  IconBug,
  IconCopy,
  IconDownload,
  IconMail,
  IconRefresh,
  IconStack2,
} from "@tabler/icons-react";
import { useCallback } from "react";
import { copyText, FailureDetails } from "../../core/design/FailureDetails";
import { downloadFailure, explainFailure, fm, type FailureAction, type KnownFailure } from "../../core/failures";
import { openSettings } from "../../core/pageEvents";
import { redownloadModel } from "../../models/ModelDownloadsHost";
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

const ACTION_ICONS = {
  download_again: IconDownload,
  choose_model: IconStack2,
  retry: IconRefresh,
  update_later: null,
} as const;

function actionLabel(a: FailureAction): string {
  switch (a) {
    case "download_again":
      return fm("failure_downloadAgain");
    case "choose_model":
      return fm("failure_chooseModel");
    case "retry":
      return fm("failure_retry");
    default:
      return fm("failure_later");
  }
}

export interface FailureDialogProps {
  failure: KnownFailure;
  onClose: () => void;
  retry?: () => void;
}

// A routine failure: what happened in a sentence and what to do next, first.
export function FailureDialog({ failure, onClose, retry }: FailureDialogProps) {
  const { setState: setFailure } = useErrorDialog();
  const run = (a: FailureAction) => {
    onClose();
    if (a === "download_again" && failure.modelPath) {
      void redownloadModel(failure.modelPath, (text, again) =>
        setFailure({ open: true, log: text, failure: downloadFailure(text), retry: again }),
      );
    } else if (a === "choose_model") {
      openSettings("models");
    } else if (a === "retry") {
      retry?.();
    }
  };
  const actions = failure.actions.filter((a) =>
    a === "download_again" ? !!failure.modelPath : a === "retry" ? !!retry : true,
  );
  const closeIsAction = actions.includes("update_later");
  return (
    <Modal
      title={failure.title}
      onClose={onClose}
      className="failure-dialog"
      size="lg"
      footer={
        <Group justify="flex-end" gap="sm">
          {closeIsAction ? null : (
            <Button variant="default" onClick={onClose}>
              {m.close()}
            </Button>
          )}
          {actions.map((a, i) => {
            const icon = ACTION_ICONS[a];
            return (
              <Button
                key={a}
                data-failure-action={a}
                variant={i === 0 ? "filled" : "default"}
                leftSection={icon ? <Icon icon={icon} size={16} /> : undefined}
                onClick={() => run(a)}
              >
                {actionLabel(a)}
              </Button>
            );
          })}
        </Group>
      }
    >
      <Stack gap="md">
        <Group gap="sm" wrap="nowrap" align="flex-start">
          <ThemeIcon color="orange" variant="light" size="lg" radius="xl">
            <Icon icon={IconAlertTriangle} size={20} />
          </ThemeIcon>
          <Text className="failure-sentence" data-testid="failure-sentence">
            {failure.sentence}
          </Text>
        </Group>
        <FailureDetails log={failure.details} />
      </Stack>
    </Modal>
  );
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
          <Anchor component="button" type="button" size="sm" className="error-copy" onClick={() => copyText(log)}>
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
          <Button
            variant="light"
            leftSection={<Icon icon={IconMail} size={16} />}
            onMouseDown={() => void reportIssue(log, address)}
          >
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
  const failure = state.failure ?? explainFailure(state.log);
  if (failure) return <FailureDialog failure={failure} onClose={close} retry={state.retry} />;
  return <ErrorDialogView log={state.log} onClose={close} onDismiss={dismiss} beforeReset={dismiss} />;
}
