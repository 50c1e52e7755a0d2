// The number stepper of every numeric setting: minus, a typed value, plus; always left to right.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { ActionIcon } from "@mantine/core";
import { IconMinus, IconPlus } from "@tabler/icons-react";
import { Icon } from "../../core/design/Icon";
import { clampValue, createHoldRepeat, parseStepperText, stepValue } from "./stepperLogic";

export interface NumberStepperProps {
  value: number;
  min: number;
  max: number;
  step?: number;
  suffix?: string;
  format?: (value: number) => string | null | undefined;
  onChange: (value: number) => void;
  label: string;
  id?: string;
}

export function NumberStepper({ value, min, max, step = 1, suffix, format, onChange, label, id }: NumberStepperProps) {
  const range = { min, max, step };
  const shown = clampValue(value, range);
  const [draft, setDraft] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const dropOnBlur = useRef(false);
  // The hold repeat reads the newest value, not the one of the render that started it.
  const current = useRef(shown);
  current.current = shown;
  const change = useRef(onChange);
  change.current = onChange;
  const hold = useRef(createHoldRepeat());

  useEffect(() => {
    const h = hold.current;
    const stop = () => h.stop();
    window.addEventListener("blur", stop);
    return () => {
      window.removeEventListener("blur", stop);
      h.stop();
    };
  }, []);

  const stepOnce = (direction: 1 | -1) => {
    const next = stepValue(current.current, direction, range);
    if (next !== current.current) {
      current.current = next;
      change.current(next);
    }
    // A disabled button gets no pointer-up, so the repeat stops at the bound itself.
    if (next === (direction > 0 ? max : min)) hold.current.stop();
  };

  const commit = (text: string) => {
    const parsed = parseStepperText(text, range);
    if (parsed !== null && parsed !== current.current) {
      current.current = parsed;
      change.current(parsed);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      commit(draft ?? "");
      setDraft(String(current.current));
      input.current?.select();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      dropOnBlur.current = true;
      setDraft(null);
      input.current?.blur();
    } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      e.preventDefault();
      stepOnce(e.key === "ArrowUp" ? 1 : -1);
      setDraft(String(current.current));
    }
  };

  const text = draft ?? format?.(shown) ?? String(shown);
  const button = (direction: 1 | -1) => {
    const atBound = direction > 0 ? shown >= max : shown <= min;
    return (
      <ActionIcon
        variant="default"
        size={28}
        className="stepper-button"
        tabIndex={-1}
        aria-hidden="true"
        disabled={atBound}
        data-step={direction > 0 ? "up" : "down"}
        onPointerDown={(e) => {
          if (e.button > 0) return;
          e.preventDefault();
          hold.current.start(() => stepOnce(direction));
        }}
        onPointerUp={() => hold.current.stop()}
        onPointerLeave={() => hold.current.stop()}
        onPointerCancel={() => hold.current.stop()}
        onLostPointerCapture={() => hold.current.stop()}
      >
        <Icon icon={direction > 0 ? IconPlus : IconMinus} size={14} />
      </ActionIcon>
    );
  };

  return (
    <div className="number-stepper" dir="ltr">
      {button(-1)}
      <span className="stepper-field">
        <input
          ref={input}
          id={id}
          role="spinbutton"
          aria-label={label}
          aria-valuenow={shown}
          aria-valuemin={min}
          aria-valuemax={max}
          inputMode="decimal"
          value={text}
          style={{ width: Math.max(2, text.length) + 1 + "ch" }}
          onFocus={(e) => {
            dropOnBlur.current = false;
            setDraft(String(shown));
            const el = e.currentTarget;
            requestAnimationFrame(() => el.select());
          }}
          onChange={(e) => setDraft(e.currentTarget.value)}
          onBlur={() => {
            if (!dropOnBlur.current && draft !== null) commit(draft);
            dropOnBlur.current = false;
            setDraft(null);
          }}
          onKeyDown={onKeyDown}
        />
        {suffix && <span className="stepper-suffix">{suffix}</span>}
      </span>
      {button(1)}
    </div>
  );
}
