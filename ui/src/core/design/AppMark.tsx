// The application mark (sound turning into text), drawn inline so it scales and needs no request.
import { useId } from "react";

export function AppMark({ size = 28, title }: { size?: number; title?: string }) {
  const gradient = useId() + "-tile";
  return (
    <svg
      className="app-mark"
      width={size}
      height={size}
      viewBox="0 0 64 64"
      role={title ? "img" : undefined}
      aria-label={title}
      aria-hidden={title ? undefined : "true"}
      focusable="false"
    >
      <defs>
        <linearGradient id={gradient} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="#3d8a6b" />
          <stop offset="1" stopColor="#2b664e" />
        </linearGradient>
      </defs>
      <rect x="3" y="3" width="58" height="58" rx="14" fill={`url(#${gradient})`} />
      <path d="M13 27v10M22 18v28M31 24v16" fill="none" stroke="#ffffff" strokeWidth="6" strokeLinecap="round" />
      <path d="M40 20h11M40 32h11M40 44h6" fill="none" stroke="#d4ecdf" strokeWidth="6" strokeLinecap="round" />
    </svg>
  );
}
