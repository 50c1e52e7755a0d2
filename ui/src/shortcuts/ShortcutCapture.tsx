// The shortcut capture control: the accelerator as key caps; a click opens capture mode, where
// the next combination with a modifier becomes the shortcut.
import { Button, Group, Kbd, Paper, Text, UnstyledButton } from "@mantine/core";
import { useEffect, useRef, useState } from "react";
import { t } from "../core/i18n/translate";
import { captureKeyDown, captureKeyUp, keyCaps, POPULAR_SHORTCUTS } from "./shortcutCapture";
import "./shortcutCapture.css";

export interface ShortcutCaptureProps {
  value: string;
  defaultValue: string;
  onChange(value: string): void;
  // On while capture mode is open, off when it closes or the control goes away.
  onCapturingChange?(on: boolean): void;
  disabled?: boolean;
}

function Caps({ parts }: { parts: string[] }) {
  return (
    <span className="shortcut-caps" dir="ltr">
      {parts.map((p, i) => (
        <Kbd key={i} size="sm">
          {p}
        </Kbd>
      ))}
    </span>
  );
}

export function ShortcutCapture({ value, defaultValue, onChange, onCapturingChange, disabled }: ShortcutCaptureProps) {
  const [open, setOpen] = useState(false);
  const [shown, setShown] = useState<string[]>([]);
  const box = useRef<HTMLDivElement>(null);

  const report = useRef(onCapturingChange);
  report.current = onCapturingChange;

  useEffect(() => {
    report.current?.(open);
  }, [open]);
  useEffect(() => () => void report.current?.(false), []);

  useEffect(() => {
    if (!open) return;
    setShown([]);
    const down = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const step = captureKeyDown(e);
      if (step.kind === "close") setOpen(false);
      else if (step.kind === "set") {
        onChange(step.accelerator);
        setOpen(false);
      } else setShown(step.parts);
    };
    const up = (e: KeyboardEvent) => {
      e.preventDefault();
      const step = captureKeyUp(e);
      if (step.kind === "show") setShown((s) => (step.parts.length > 0 || s.length === 0 ? step.parts : s));
    };
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    window.addEventListener("mousedown", outside, true);
    return () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
      window.removeEventListener("mousedown", outside, true);
    };
  }, [open, onChange]);

  const caps = keyCaps(value);
  const reset = value !== defaultValue && (
    <Button
      size="compact-sm"
      variant="subtle"
      className="shortcut-reset"
      onClick={() => {
        onChange(defaultValue);
        setOpen(false);
      }}
    >
      {t("Reset")}
    </Button>
  );
  return (
    <div className="shortcut-capture" ref={box}>
      <div className="shortcut-row">
        <UnstyledButton
          className="shortcut-button"
          aria-label={t("Change shortcut")}
          aria-expanded={open}
          disabled={disabled}
          onClick={() => setOpen((o) => !o)}
        >
          {caps.length > 0 ? <Caps parts={caps} /> : <span>{t("Shortcut")}</span>}
        </UnstyledButton>
        {!open && reset}
      </div>
      {/* In the flow under the button, so a dialog's scrolling body never cuts it off. */}
      {open && (
        <Paper withBorder shadow="sm" radius="md" p="sm" className="shortcut-panel" role="dialog">
          <div className="shortcut-prompt">
            {shown.length > 0 ? <Caps parts={keyCaps(shown.join("+"))} /> : t("Press the keys…")}
          </div>
          <Text size="xs" c="dimmed" className="shortcut-hint">
            {t("Hold ⌘, ⌃, ⌥ or ⇧ as well")}
          </Text>
          <div className="shortcut-popular">
            <Text size="xs" fw={600}>
              {t("Popular")}
            </Text>
            <Group gap={6}>
              {POPULAR_SHORTCUTS.map((p) => (
                <UnstyledButton
                  key={p}
                  className="shortcut-preset"
                  aria-pressed={p === value}
                  onClick={() => {
                    onChange(p);
                    setOpen(false);
                  }}
                >
                  <Caps parts={keyCaps(p)} />
                </UnstyledButton>
              ))}
            </Group>
          </div>
          {reset}
        </Paper>
      )}
    </div>
  );
}
