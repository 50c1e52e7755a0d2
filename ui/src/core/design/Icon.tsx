// Icons are tabler SVGs, drawn through this one wrapper so size, stroke and hiding from
// assistive technology stay the same everywhere; the control around an icon carries its name.
import type { IconProps as TablerIconProps, TablerIcon } from "@tabler/icons-react";

export type IconComponent = TablerIcon;

export interface IconProps extends TablerIconProps {
  icon: IconComponent;
  size?: number;
}

export function Icon({ icon: Glyph, size = 18, stroke = 1.75, className, ...rest }: IconProps) {
  return (
    <Glyph
      size={size}
      stroke={stroke}
      aria-hidden="true"
      focusable="false"
      className={className ? "dz-icon " + className : "dz-icon"}
      {...rest}
    />
  );
}
