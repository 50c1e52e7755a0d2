// Settings > Phone: allow phone recordings, pair a phone by its camera, list and revoke paired
// phones, follow the current phone recording. The "phone-pairing" sub-page is this section's
// pairing view, so the section (and its listeners) stays while the code is shown.
import { ActionIcon, Alert, Button, Group, Loader, Text, Tooltip } from "@mantine/core";
import {
  IconCheck,
  IconCopy,
  IconDeviceMobile,
  IconPlugConnectedX,
  IconQrcode,
  IconRefresh,
  IconShieldLock,
} from "@tabler/icons-react";
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { invoke, invokePlugin, listen } from "../../core/commands";
import { getLocale } from "../../core/i18n/locales";
import { toast } from "../../core/toast";
import { useRelayConfigured } from "../settings/buildFacts";
import { SettingsGroup, SwitchRow } from "../settings/sections/rows";
import { activityLine, type HandoffDevice } from "./handoff";
import { ph } from "./messages";
import { PhoneIllustration } from "./PhoneIllustration";
import { PhoneSectionModel, type PhoneSectionState } from "./phoneSectionModel";
import { QrCodeImage } from "./QrCodeImage";
import "./phone.css";

export function pairedDate(pairedAt: string, locale: string = getLocale()): string {
  const d = new Date(pairedAt);
  if (!pairedAt || Number.isNaN(d.getTime())) return pairedAt;
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium" }).format(d);
}

interface Props {
  pairingOpen: boolean;
  openPairing: () => void;
  closePairing: () => void;
}

export function PhoneSection({ pairingOpen, openPairing, closePairing }: Props) {
  // The navigation callbacks change with each render of the dialog; the model reads the latest.
  const nav = useRef({ openPairing, closePairing });
  nav.current = { openPairing, closePairing };
  const model = useMemo(
    () =>
      new PhoneSectionModel({
        invoke: (command, args) =>
          command === "handoff_revoke_device" ? invoke(command, args ?? { deviceId: "" }) : invoke(command),
        listenActivity: (fn) => listen("handoff_activity", (e) => fn(e.payload)),
        listenPaired: (fn) => listen("handoff_paired", (e) => fn(e.payload)),
        writeClipboard: (text) => invokePlugin("clipboard-manager", "write_text", { text }),
        openPairing: () => nav.current.openPairing(),
        closePairing: () => nav.current.closePairing(),
        notifyConnected: () => void toast.success(ph("phone_connected")),
        log: (message, failure) => console.error(message, failure),
      }),
    [],
  );
  const state = useSyncExternalStore(model.subscribe, model.getSnapshot);
  useEffect(() => {
    model.show();
    return () => model.hide();
  }, [model]);
  useEffect(() => model.setPairingOpen(pairingOpen), [model, pairingOpen]);

  if (state.unavailable) return <UnavailableView />;
  if (pairingOpen && state.status.enabled) return <PairingView state={state} model={model} />;
  return <MainView state={state} model={model} />;
}

function UnavailableView() {
  return (
    <div className="phone-section" data-view="unavailable">
      <Text size="sm">{ph("phone_headerText")}</Text>
      <Text size="sm" c="dimmed" className="phone-unavailable">
        {ph("phone_unavailable")}
      </Text>
    </div>
  );
}

function PairingView({ state, model }: { state: PhoneSectionState; model: PhoneSectionModel }) {
  const url = state.status.pairingUrl;
  return (
    <div className="phone-section" data-view="pairing">
      <div className="phone-card phone-pairing-card">
        <PhoneIllustration />
        <Text size="sm" ta="center" className="phone-scan-hint">
          {ph("phone_scanHint")}
        </Text>
        <div className="phone-qr-frame">
          {url ? (
            <QrCodeImage value={url} />
          ) : (
            <Text size="sm" c="dimmed">
              {ph("phone_noCode")}
            </Text>
          )}
        </div>
        <Group gap={8} justify="center" wrap="nowrap">
          <Button
            variant="default"
            size="sm"
            leftSection={state.copied ? <IconCheck size={16} /> : <IconCopy size={16} />}
            disabled={!url || state.busy}
            onClick={() => void model.copyLink()}
            data-action="copy-pairing-link"
          >
            {state.copied ? ph("phone_copied") : ph("phone_copyLink")}
          </Button>
          <Tooltip label={ph("phone_newCode")}>
            <ActionIcon
              variant="default"
              size="lg"
              aria-label={ph("phone_newCode")}
              disabled={state.busy}
              onClick={() => void model.regenerate()}
              data-action="new-pairing-code"
            >
              <IconRefresh size={18} className={state.busy ? "phone-spin" : undefined} />
            </ActionIcon>
          </Tooltip>
        </Group>
        {state.error && (
          <Alert color="red" variant="light" className="phone-error" role="alert">
            {state.error}
          </Alert>
        )}
      </div>
    </div>
  );
}

function DeviceRow({ device, busy, onRevoke }: { device: HandoffDevice; busy: boolean; onRevoke: () => void }) {
  return (
    <div className="settings-row settings-switch-row phone-device-row" data-device={device.id}>
      <div className="settings-row-text">
        <span className="settings-row-label phone-device-name">{device.name}</span>
        <Text size="xs" c="dimmed" className="settings-row-description">
          {ph("phone_pairedOn", { date: pairedDate(device.pairedAt) })}
        </Text>
      </div>
      <Button
        variant="default"
        size="xs"
        color="red"
        disabled={busy}
        aria-label={ph("phone_revokeNamed", { name: device.name })}
        onClick={onRevoke}
      >
        {ph("phone_revoke")}
      </Button>
    </div>
  );
}

function MainView({ state, model }: { state: PhoneSectionState; model: PhoneSectionModel }) {
  const { status, busy } = state;
  const line = activityLine(state.activity);
  const relay = useRelayConfigured();
  return (
    <div className="phone-section" data-view="main">
      <div className="phone-card phone-header">
        <PhoneIllustration />
        <div className="phone-header-text">
          <Text fw={600}>{ph("phone_headerTitle")}</Text>
          <Text size="sm" c="dimmed">
            {ph("phone_headerText")}
          </Text>
        </div>
      </div>
      <SettingsGroup title={ph("phone_connection")}>
        <SwitchRow
          label={ph("phone_allow")}
          description={ph("phone_allowHint")}
          checked={status.enabled}
          disabled={busy}
          onChange={(on) => void model.setEnabled(on)}
        />
        {status.enabled && (
          <div className="settings-row settings-switch-row">
            <div className="settings-row-text">
              <span className="settings-row-label">{ph("phone_pair")}</span>
              <Text size="xs" c="dimmed" className="settings-row-description">
                {ph("phone_pairHint")}
              </Text>
            </div>
            <Button
              variant="default"
              size="xs"
              leftSection={<IconQrcode size={16} />}
              disabled={busy}
              onClick={() => model.showCode()}
              data-action="show-code"
            >
              {ph("phone_showCode")}
            </Button>
          </div>
        )}
      </SettingsGroup>
      <SettingsGroup title={ph("phone_devices")}>
        {status.devices.length === 0 ? (
          <Text size="sm" c="dimmed" className="settings-row phone-no-devices">
            {ph("phone_noDevices")}
          </Text>
        ) : (
          status.devices.map((d) => (
            <DeviceRow key={d.id} device={d} busy={busy} onRevoke={() => void model.revokeDevice(d.id)} />
          ))
        )}
        {status.devices.length > 1 && (
          <Group className="phone-revoke-all">
            <Tooltip label={ph("phone_revokeAllHint")}>
              <Button
                variant="light"
                color="red"
                size="xs"
                leftSection={<IconPlugConnectedX size={16} />}
                disabled={busy}
                onClick={() => void model.revokeAll()}
              >
                {ph("phone_revokeAll")}
              </Button>
            </Tooltip>
          </Group>
        )}
      </SettingsGroup>
      {state.error && (
        <Alert color="red" variant="light" className="phone-error" role="alert">
          {state.error}
        </Alert>
      )}
      {status.enabled && (
        <SettingsGroup title={ph("phone_activity")}>
          <div
            className="settings-row phone-activity"
            role="status"
            aria-live="polite"
            data-failed={line.failed || undefined}
          >
            <Group gap={8} wrap="nowrap">
              {line.busy ? <Loader size={16} /> : <IconDeviceMobile size={18} aria-hidden="true" />}
              <Text size="sm" c={line.failed ? "red" : undefined} className="phone-activity-text">
                {line.text}
              </Text>
            </Group>
          </div>
        </SettingsGroup>
      )}
      <Group gap={8} wrap="nowrap" className="phone-footer">
        <IconShieldLock size={16} aria-hidden="true" />
        <Text size="xs" c="dimmed" className="phone-footer-text">
          {ph(relay ? "phone_footer" : "phone_footerDirect")}
        </Text>
      </Group>
    </div>
  );
}
