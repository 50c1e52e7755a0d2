// The pairing URL as a QR code (qrcode-generator): byte mode over the URL's UTF-8 bytes,
// error-correction level L, the smallest version that holds them and the encoder's best mask.
import qrcode from "qrcode-generator";

export interface QrMatrix {
  version: number;
  size: number;
  // modules[row][column], true = dark
  modules: boolean[][];
}

// Throws when the text does not fit a version-40 symbol.
export function encodeQrMatrix(text: string): QrMatrix {
  const qr = qrcode(0, "L");
  // The encoder's byte mode takes one character per byte (it keeps each code's low 8 bits).
  qr.addData(String.fromCharCode(...new TextEncoder().encode(text)), "Byte");
  qr.make();
  const size = qr.getModuleCount();
  const modules = Array.from({ length: size }, (_, row) =>
    Array.from({ length: size }, (_, col) => qr.isDark(row, col)),
  );
  return { version: (size - 17) / 4, size, modules };
}
