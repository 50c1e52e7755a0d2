// The pairing URL as a QR code: one crisp-edged path of dark modules on a white square with a
// quiet zone of four modules, or a short note when the URL does not fit a QR code.
import { Text } from "@mantine/core";
import { useMemo } from "react";
import { ph } from "./messages";
import { encodeQrMatrix, type QrMatrix } from "./qr";

export const QR_PIXELS = 208;
const QUIET = 4;

export function qrPath(matrix: QrMatrix): string {
  const parts: string[] = [];
  matrix.modules.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) parts.push(`M${x + QUIET} ${y + QUIET}h1v1h-1z`);
    }),
  );
  return parts.join("");
}

export function QrCodeImage({ value }: { value: string }) {
  const matrix = useMemo(() => {
    try {
      return encodeQrMatrix(value);
    } catch (e) {
      console.error("failed to encode the pairing QR code:", e);
      return null;
    }
  }, [value]);
  if (!matrix)
    return (
      <Text size="sm" c="red" className="phone-qr-failed">
        {ph("phone_qrFailed")}
      </Text>
    );
  const box = matrix.size + 2 * QUIET;
  return (
    <svg
      className="phone-qr"
      role="img"
      aria-label={ph("phone_qrLabel")}
      width={QR_PIXELS}
      height={QR_PIXELS}
      viewBox={`0 0 ${box} ${box}`}
      shapeRendering="crispEdges"
      data-version={matrix.version}
    >
      <rect x={0} y={0} width={box} height={box} fill="#ffffff" />
      <path d={qrPath(matrix)} fill="#000000" />
    </svg>
  );
}
