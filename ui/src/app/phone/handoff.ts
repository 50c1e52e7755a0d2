// What the Phone section knows of the handoff backend: the status as it is read, which failures
// mean the commands are missing, and the line under "Recording activity".
import type { HandoffActivity, HandoffDevice, HandoffStatus } from "../../core/commands";
import { ph } from "./messages";

export type { HandoffActivity, HandoffDevice, HandoffStatus };

export const EMPTY_STATUS: HandoffStatus = {
  enabled: false,
  endpointId: null,
  pairingUrl: null,
  pairingId: null,
  devices: [],
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function pick(o: Record<string, unknown>, camel: string, snake: string): string | null {
  const v = o[camel] ?? o[snake];
  return typeof v === "string" ? v : null;
}

function normalizeDevice(v: unknown): HandoffDevice | null {
  if (!isObject(v) || typeof v.id !== "string") return null;
  return {
    id: v.id,
    name: typeof v.name === "string" ? v.name : "",
    pairedAt: typeof v.pairedAt === "string" ? v.pairedAt : typeof v.paired_at === "string" ? v.paired_at : "",
  };
}

export function normalizeHandoffStatus(answer: unknown): HandoffStatus {
  if (!isObject(answer)) return { ...EMPTY_STATUS, devices: [] };
  const devices = Array.isArray(answer.devices)
    ? answer.devices.map(normalizeDevice).filter((d): d is HandoffDevice => d !== null)
    : [];
  return {
    enabled: answer.enabled === true,
    endpointId: pick(answer, "endpointId", "endpoint_id"),
    pairingUrl: pick(answer, "pairingUrl", "pairing_url"),
    pairingId: pick(answer, "pairingId", "pairing_id"),
    devices,
  };
}

const isCommandError = (f: unknown): boolean =>
  isObject(f) && typeof f.code === "string" && typeof f.message === "string";

// The text of a failure as the section shows it.
export function handoffErrorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (isObject(failure) && "message" in failure) return String(failure.message);
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

// Only the bridge's own refusals (an unknown command, a command the window may not call, no bridge
// at all) mean the build has no handoff; a backend CommandError never does, whatever its text.
export function isHandoffUnavailable(failure: unknown): boolean {
  if (isCommandError(failure)) return false;
  const text = handoffErrorText(failure).toLowerCase();
  return (
    text.includes("not found") ||
    text.includes("not allowed") ||
    text.includes("bridge is not available") ||
    text.includes("__dz_bridge__")
  );
}

export interface ActivityLine {
  text: string;
  busy: boolean;
  failed: boolean;
}

export function activityLine(activity: HandoffActivity | null): ActivityLine {
  if (!activity) return { text: ph("phone_activityWaiting"), busy: false, failed: false };
  const message = typeof activity.message === "string" && activity.message !== "" ? activity.message : null;
  switch (activity.state) {
    case "receiving":
      return { text: message ?? ph("phone_activityReceiving"), busy: true, failed: false };
    case "loading_model":
      return { text: message ?? ph("phone_activityLoading"), busy: true, failed: false };
    case "transcribing":
      return { text: message ?? ph("phone_activityTranscribing"), busy: true, failed: false };
    case "done":
      return { text: message ?? ph("phone_activityDone"), busy: false, failed: false };
    case "ready":
      // The endpoint came back at start: nothing has failed, a phone may send now.
      return { text: message ?? ph("phone_activityWaiting"), busy: false, failed: false };
    default:
      return { text: message ?? ph("phone_activityFailed"), busy: false, failed: true };
  }
}
