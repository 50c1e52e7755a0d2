#!/usr/bin/env python3
"""Writes the C++ table of the application icon: the PNG of every size, the SVG mark, and the
16-pixel image as raw RGBA (decoded here, so the program needs no PNG decoder for it).

    embed_icons.py --out app_icons_data.cpp --svg mark.svg SIZE=FILE.png ...
"""
import argparse
import pathlib
import struct
import zlib


def rgba_pixels(png):
    """Decodes an 8-bit RGBA, non-interlaced PNG (what rsvg-convert writes)."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("not a PNG")
    at, idat, head = 8, b"", None
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour != 6 or interlace != 0:
        raise SystemExit(f"unexpected PNG form: depth {depth}, colour type {colour}, interlace {interlace}")
    raw = zlib.decompress(idat)
    stride = width * 4
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        out += line
        prev = line
    return width, height, bytes(out)


def array(name, data):
    rows = [", ".join(str(b) for b in data[i:i + 24]) for i in range(0, len(data), 24)]
    return f"constexpr unsigned char {name}[] = {{\n" + ",\n".join(rows) + "};\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--svg", required=True)
    ap.add_argument("pngs", nargs="+", help="SIZE=FILE")
    args = ap.parse_args()
    files = sorted((int(s), pathlib.Path(f)) for s, f in (p.split("=", 1) for p in args.pngs))
    parts = ['#include "assets/icons/app_icons.hpp"\n', "namespace dz::icons {\nnamespace {\n"]
    for size, path in files:
        data = path.read_bytes()
        w, h, _ = rgba_pixels(data)
        if (w, h) != (size, size):
            raise SystemExit(f"{path} is {w}x{h}, not {size}x{size}")
        parts.append(array(f"kPng{size}", data))
    parts.append(array("kSvg", pathlib.Path(args.svg).read_bytes()))
    small = dict(files).get(16)
    if small is None:
        raise SystemExit("the 16-pixel PNG is missing")
    _, _, px = rgba_pixels(small.read_bytes())
    parts.append("constexpr std::array<std::uint8_t, 1024> kRgba16 = {\n" +
                 ",\n".join(", ".join(str(b) for b in px[i:i + 32]) for i in range(0, len(px), 32)) + "};\n")
    entries = ", ".join(f"{{{s}, {{kPng{s}, sizeof kPng{s}}}}}" for s, _ in files)
    parts.append(f"constexpr IconFile kFiles[] = {{{entries}}};\n")
    parts.append("}  // namespace\n\n")
    parts.append("std::span<const IconFile> png_files() { return kFiles; }\n")
    parts.append("std::string_view svg() { return {reinterpret_cast<const char*>(kSvg), sizeof kSvg}; }\n")
    parts.append("const std::array<std::uint8_t, 1024>& rgba16() { return kRgba16; }\n")
    parts.append("}  // namespace dz::icons\n")
    out = pathlib.Path(args.out)
    text = "".join(parts)
    if not out.exists() or out.read_text() != text:
        out.write_text(text)


if __name__ == "__main__":
    main()
