// The layout pieces shared by the sections: groups, switch rows, labelled fields, action rows.
import { Badge, Group as MGroup, Stack, Switch, Text, UnstyledButton } from "@mantine/core";
import { IconChevronRight } from "@tabler/icons-react";
import { useId, type ReactNode } from "react";

export function SettingsGroup({
  title,
  description,
  children,
}: {
  title?: string;
  description?: string;
  children: ReactNode;
}) {
  return (
    <section className="settings-group" aria-label={title}>
      {title && (
        <Text className="settings-group-title" size="sm" fw={600}>
          {title}
        </Text>
      )}
      {description && (
        <Text className="settings-group-description" size="sm" c="dimmed">
          {description}
        </Text>
      )}
      <Stack gap={4}>{children}</Stack>
    </section>
  );
}

function Descriptions({ lines }: { lines: (string | null | undefined | false)[] }) {
  return (
    <>
      {lines.filter(Boolean).map((line, i) => (
        <Text key={i} size="xs" c="dimmed" className="settings-row-description">
          {line}
        </Text>
      ))}
    </>
  );
}

export function SwitchRow({
  label,
  description,
  checked,
  disabled,
  onChange,
  ariaLabel,
  labelNode,
}: {
  label: string;
  description?: (string | null | undefined | false)[] | string;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
  ariaLabel?: string;
  labelNode?: ReactNode;
}) {
  const id = useId();
  const lines = typeof description === "string" ? [description] : (description ?? []);
  return (
    <div className="settings-row settings-switch-row">
      <div className="settings-row-text">
        <label htmlFor={id} className="settings-row-label">
          {labelNode ?? label}
        </label>
        <Descriptions lines={lines} />
      </div>
      <Switch
        id={id}
        checked={checked}
        disabled={disabled}
        aria-label={ariaLabel ?? label}
        onChange={(e) => onChange(e.currentTarget.checked)}
      />
    </div>
  );
}

export function FieldRow({
  label,
  help,
  htmlFor,
  children,
}: {
  label: string;
  help?: (ReactNode | null | undefined | false)[] | ReactNode;
  htmlFor?: string;
  children: ReactNode;
}) {
  const lines = Array.isArray(help) ? help : help ? [help] : [];
  return (
    <div className="settings-row settings-field-row">
      <label className="settings-row-label" htmlFor={htmlFor}>
        {label}
      </label>
      <div className="settings-field-control">{children}</div>
      {lines.filter(Boolean).map((line, i) => (
        <Text key={i} size="xs" c="dimmed" component="div" className="settings-row-description">
          {line}
        </Text>
      ))}
    </div>
  );
}

// A full-width button; `chevron` marks one that opens a sub-page (mirrored right to left).
export function ActionRow({
  label,
  description,
  icon,
  onClick,
  disabled,
  destructive,
  chevron,
  badge,
}: {
  label: string;
  description?: string;
  icon?: ReactNode;
  onClick: () => void;
  disabled?: boolean;
  destructive?: boolean;
  chevron?: boolean;
  badge?: string | null;
}) {
  return (
    <UnstyledButton
      className={"settings-row settings-action-row" + (destructive ? " destructive" : "")}
      onClick={onClick}
      disabled={disabled}
      data-disabled={disabled || undefined}
    >
      <div className="settings-row-text">
        <MGroup gap={8} wrap="nowrap">
          <span className="settings-row-label">{label}</span>
          {badge && (
            <Badge size="sm" variant="light">
              {badge}
            </Badge>
          )}
        </MGroup>
        {description && (
          <Text size="xs" c="dimmed" className="settings-row-description">
            {description}
          </Text>
        )}
      </div>
      <span className="settings-row-end" aria-hidden="true">
        {icon}
        {chevron && <IconChevronRight size={18} className="dz-flip-rtl" />}
      </span>
    </UnstyledButton>
  );
}
