import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { encodeQrMatrix, type QrMatrix } from "./qr";

// The symbol as a bitmap with its quiet zone, read back by zbar (zbar-tools, listed in deps).
function decode(m: QrMatrix): string {
  const scale = 3;
  const quiet = 4;
  const n = (m.size + 2 * quiet) * scale;
  const rowBytes = Math.ceil(n / 8);
  const body = Buffer.alloc(rowBytes * n);
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      const my = Math.floor(y / scale) - quiet;
      const mx = Math.floor(x / scale) - quiet;
      if (my >= 0 && mx >= 0 && my < m.size && mx < m.size && m.modules[my][mx])
        body[y * rowBytes + (x >> 3)] |= 0x80 >> (x & 7);
    }
  }
  const dir = mkdtempSync(join(tmpdir(), "dz-qr-"));
  try {
    const file = join(dir, "code.pbm");
    writeFileSync(file, Buffer.concat([Buffer.from(`P4\n${n} ${n}\n`), body]));
    return execFileSync("zbarimg", ["--quiet", "--raw", "-Sbinary", file]).toString("utf8");
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code === "ENOENT")
      throw new Error("zbarimg is missing: install zbar-tools (scripts/setup.sh does)");
    throw e;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A URL-like text of exactly `length` bytes.
const url = (length: number) =>
  ("https://127.0.0.1/phone/#" + "a1b2c3d4e5f6".repeat(Math.ceil(length / 12))).slice(0, length);

// The standard's format information for level L, masks 0 to 7 (bit 14 first).
const FORMAT_L = [
  "111011111000100",
  "111001011110011",
  "111110110101010",
  "111100010011101",
  "110011000101111",
  "110001100011000",
  "110110001000001",
  "110100101110110",
];

function formatCopies(m: QrMatrix): [string, string] {
  const n = m.size;
  const at = (x: number, y: number) => (m.modules[y][x] ? "1" : "0");
  // Around the top-left finder: bits 14..9 along row 8, then 8, 7 at the corner, 6..0 up column 8.
  const first =
    [0, 1, 2, 3, 4, 5, 7].map((x) => at(x, 8)).join("") +
    at(8, 8) +
    at(8, 7) +
    [5, 4, 3, 2, 1, 0].map((y) => at(8, y)).join("");
  // Split copy: bits 14..8 down column 8 at the bottom left, 7..0 along row 8 at the top right.
  const second =
    [0, 1, 2, 3, 4, 5, 6].map((i) => at(8, n - 1 - i)).join("") +
    [8, 7, 6, 5, 4, 3, 2, 1].map((i) => at(n - i, 8)).join("");
  return [first, second];
}

function finderAt(m: QrMatrix, left: number, top: number): boolean {
  for (let dy = -1; dy <= 7; dy++) {
    for (let dx = -1; dx <= 7; dx++) {
      const x = left + dx;
      const y = top + dy;
      if (x < 0 || y < 0 || x >= m.size || y >= m.size) continue;
      const ring = Math.max(Math.abs(dx - 3), Math.abs(dy - 3));
      const dark = ring <= 1 || ring === 3;
      if (m.modules[y][x] !== dark) return false;
    }
  }
  return true;
}

describe("QR code of the pairing URL", () => {
  // The standard's byte capacities at level L: the capacity fits the version, one byte more needs the next.
  it.each([
    [1, 17],
    [2, 32],
    [7, 154],
    [10, 271],
    [26, 1367],
    [40, 2953],
  ])("version %i holds %i bytes", (version, capacity) => {
    expect(encodeQrMatrix("x".repeat(capacity)).version).toBe(version);
    if (version < 40) expect(encodeQrMatrix("x".repeat(capacity + 1)).version).toBe(version + 1);
    else expect(() => encodeQrMatrix("x".repeat(capacity + 1))).toThrow();
  });

  it("counts UTF-8 bytes, not characters", () => {
    expect(encodeQrMatrix("é".repeat(8)).version).toBe(1);
    expect(encodeQrMatrix("é".repeat(9)).version).toBe(2);
  });

  it.each([[1], [7], [40]])("version %i: finders and level L in both copies of the format information", (version) => {
    const capacities: Record<number, number> = { 1: 17, 7: 154, 40: 2953 };
    const m = encodeQrMatrix(url(capacities[version]));
    expect(m.size).toBe(17 + 4 * version);
    const n = m.size;
    expect([finderAt(m, 0, 0), finderAt(m, n - 7, 0), finderAt(m, 0, n - 7)]).toEqual([true, true, true]);
    const [first, second] = formatCopies(m);
    expect(FORMAT_L).toContain(first);
    expect(second).toBe(first);
  });

  it.each([
    ["a full version 1", url(17)],
    ["version 7 with version information", url(154)],
    ["version 10, 16-bit count, four blocks", url(271)],
    ["version 21, blocks of two lengths", url(900)],
    ["version 40", url(2953)],
    ["a pairing URL", "https://127.0.0.1:8443/phone/#" + "ab".repeat(32) + ":" + "0123456789abcdef0123456789abcdef"],
    ["non-ASCII bytes", "https://example.invalid/#Grüße, José"],
    ["Arabic text", "https://127.0.0.1/phone/#مرحبا"],
  ])("zbar reads back %s", (_what, text) => {
    expect(decode(encodeQrMatrix(text))).toBe(text);
  });
});
