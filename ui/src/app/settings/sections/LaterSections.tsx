// Sections whose screens come with later work: each shows what of it exists in this build.
import { Text } from "@mantine/core";
import { st } from "../messages";

export function NotInThisBuild() {
  return <Text size="sm" c="dimmed" className="settings-not-in-build">{st("notInBuild")}</Text>;
}
