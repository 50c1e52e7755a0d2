// The number stepper's arithmetic and its press-and-hold repeat, apart from the component so
// both can be tested without a page.

// Decimals of the step as written: 0.1 -> 1, 5 -> 0, 1e-3 -> 3.
export function stepDecimals(step: number): number {
  const text = String(step);
  const exp = /e-(\d+)$/i.exec(text);
  if (exp) return Number(exp[1]) + (text.split("e")[0].split(".")[1]?.length ?? 0);
  return text.split(".")[1]?.length ?? 0;
}

export interface StepperRange {
  min: number;
  max: number;
  step?: number;
}

export function clampValue(value: number, { min, max, step = 1 }: StepperRange): number {
  const clamped = Math.min(max, Math.max(min, value));
  const decimals = stepDecimals(step);
  // toFixed rounds 0.35 down (binary 0.34999...); round on the decimal text instead.
  const rounded = Number(Math.round(Number(clamped + "e" + decimals)) + "e-" + decimals);
  return Math.min(max, Math.max(min, rounded));
}

// What a commit of the typed text stores: a number, or null when the text is dropped.
export function parseStepperText(text: string, range: StepperRange): number | null {
  const trimmed = text.trim().replace(",", ".");
  if (trimmed === "") return null;
  const n = Number(trimmed);
  if (!Number.isFinite(n)) return null;
  return clampValue(n, range);
}

export function stepValue(value: number, direction: 1 | -1, range: StepperRange): number {
  return clampValue(value + direction * (range.step ?? 1), range);
}

export const HOLD_DELAY_MS = 400;
export const HOLD_INTERVAL_MS = 60;

interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (id) => globalThis.clearInterval(id as ReturnType<typeof setInterval>),
};

// One press steps at once; holding steps again after 400 ms and then every 60 ms. `stop` ends it;
// the component calls it on release, leave, window blur and unmount, so no repeat outlives the
// pointer.
export function createHoldRepeat(timers: Timers = realTimers) {
  let delay: unknown = null;
  let interval: unknown = null;
  const stop = () => {
    if (delay !== null) timers.clearTimeout(delay);
    if (interval !== null) timers.clearInterval(interval);
    delay = interval = null;
  };
  const start = (tick: () => void) => {
    stop();
    tick();
    delay = timers.setTimeout(() => {
      delay = null;
      interval = timers.setInterval(tick, HOLD_INTERVAL_MS);
    }, HOLD_DELAY_MS);
  };
  return { start, stop, running: () => delay !== null || interval !== null };
}
