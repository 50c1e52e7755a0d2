// The theme that component tests render in: the windows' own, without transitions or portals.
import type { ReactNode } from "react";
import { DesignProvider } from "./DesignProvider";

export function DesignForTests({ children }: { children: ReactNode }) {
  return (
    <DesignProvider scheme="light" dir="ltr" env="test">
      {children}
    </DesignProvider>
  );
}
