// A phone beside a laptop, drawn in the theme's colours; decoration only.
export function PhoneIllustration() {
  return (
    <svg className="phone-illustration" width={96} height={64} viewBox="0 0 96 64" aria-hidden="true" focusable="false">
      <rect
        x={30}
        y={8}
        width={58}
        height={38}
        rx={3}
        fill="var(--mantine-color-body)"
        stroke="currentColor"
        strokeWidth={2}
      />
      <rect x={35} y={13} width={48} height={28} rx={1} fill="var(--mantine-primary-color-light)" />
      <path d="M22 50h74l-4 5H26z" fill="currentColor" opacity={0.85} />
      <rect
        x={6}
        y={18}
        width={22}
        height={40}
        rx={4}
        fill="var(--mantine-color-body)"
        stroke="currentColor"
        strokeWidth={2}
      />
      <rect x={9} y={23} width={16} height={28} rx={1} fill="var(--mantine-primary-color-light)" />
      <circle cx={17} cy={54} r={1.4} fill="currentColor" />
      <path
        d="M14 33v6M17 30v12M20 34v4"
        stroke="var(--mantine-primary-color-filled)"
        strokeWidth={1.8}
        strokeLinecap="round"
      />
      <path
        d="M30 36c4-1 6-3 8-6"
        stroke="var(--mantine-primary-color-filled)"
        strokeWidth={1.6}
        fill="none"
        strokeDasharray="2 2"
      />
    </svg>
  );
}
