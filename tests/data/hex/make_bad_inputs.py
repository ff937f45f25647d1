#!/usr/bin/env python3
"""Writes the damaged and unusual update files of this directory.

Each file goes through the whole loading path in the tests (file check, then
one destination system after another) so that the sanitizer build sees every
byte of it. Run from any directory; files are written beside this script.
"""
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))


def rec(typ, adr, data, lower=False):
    body = bytes([len(data) & 0xFF, (adr >> 8) & 0xFF, adr & 0xFF, typ]) + bytes(data)
    cs = (-sum(body)) & 0xFF
    s = ":" + (body + bytes([cs])).hex().upper()
    return s.lower() if lower else s


def ela(upper):
    return rec(4, 0, [upper >> 8, upper & 0xFF])


EOF_REC = ":00000001FF"


def qua_section(sw=12, extra=(), lower=False):
    """A section recognised as the first model: 64 bytes at 0x1D000000 and
    the version and identification words at 0x1D1FEFF0."""
    lines = [ela(0x1D00)]
    for i in range(4):
        lines.append(rec(0, i * 16, [(i * 16 + j) & 0xFF for j in range(16)]))
    lines += list(extra)
    lines.append(ela(0x1D1F))
    lines.append(rec(0, 0xEFF0, [sw & 0xFF, sw >> 8, 0, 0, 0x00, 0x70, 0, 0]))
    lines.append(EOF_REC)
    return [l.lower() if lower else l for l in lines]


def grd_section(sw=7, extra=()):
    """Word-addressed section: 8 words at 0x3E8000, version and
    identification words at 0x3E9FFC/0x3E9FFD (file bytes high first)."""
    lines = [ela(0x003E), rec(0, 0x8000, list(range(16)))]
    lines += list(extra)
    lines.append(rec(0, 0x9FFC, [sw >> 8, sw & 0xFF, 0x00, 0x00]))
    lines.append(EOF_REC)
    return lines


def write(name, lines=None, raw=None, eol="\n"):
    path = os.path.join(HERE, name)
    with open(path, "wb") as f:
        if raw is not None:
            f.write(raw)
        else:
            f.write((eol.join(lines) + eol).encode("latin-1"))


def main():
    rnd = random.Random(20240924)
    write("binary_junk.hex", raw=bytes(rnd.randrange(256) for _ in range(4096)))
    write("junk_after_colon.hex", raw=b":" + bytes(rnd.randrange(256) for _ in range(600)))
    write("empty.hex", raw=b"")
    write("eof_only.hex", [EOF_REC])
    write("long_line.hex", qua_section()[:3] + [":" + "0" * 999] + qua_section()[3:])
    write("claims_255_holds_4.hex", qua_section()[:2] + [":FF00000001020304F5"] + qua_section()[2:])
    write("claims_255_line_254.hex", [":FF000000" + "00" * 122 + "F5"])
    good = "\n".join(qua_section()) + "\n"
    write("truncated.hex", raw=good[: len(good) // 2].encode())
    write("nul_instead_of_eol.hex", raw=good.replace("\n", "\0", 2).encode())
    write("nul_bytes_at_end.hex", raw=good.encode() + b"\0" * 32)
    write("crlf_121_bytes.hex", qua_section()[:1] + [rec(0, 0x100, list(range(121)))] +
          qua_section()[1:], eol="\r\n")
    write("type6_record.hex", qua_section(extra=[rec(6, 0, [1, 2])]))
    # Recognised sections the record reader refuses.
    write("segment_record.hex", qua_section(extra=[rec(2, 0, [0x10, 0x00])]))
    write("start_segment_record.hex", qua_section(extra=[rec(3, 0, [0, 0, 0, 0])]))
    write("short_extended_address.hex", qua_section(extra=[rec(4, 0, [0x1D])]))
    write("word_odd_count.hex", grd_section(extra=[rec(0, 0x8010, [1, 2, 3])]))
    # Valid files with data the model does not take.
    write("outside_range.hex", qua_section(extra=[
        ela(0x1CFF), rec(0, 0xFFF8, list(range(16))),            # runs into the range
        ela(0x1D1F), rec(0, 0xFF00, [0xAA] * 32),                  # runs past its end
        ela(0xFFFF), rec(0, 0xFFF0, [0x55] * 16),                  # top of the address space
        ela(0x0000), rec(0, 0x0000, [0x66] * 16)]))
    write("unknown_model.hex", [ela(0x1D00), rec(0, 0, [1] * 16), EOF_REC])
    write("unknown_probe_value.hex", [ela(0x1D1F), rec(0, 0xEFF0, [0, 0, 0, 0, 0, 0x70, 1, 0]),
                                      rec(0, 0xFFF0, [4, 0, 0, 0]), EOF_REC])
    write("two_sections_lower.hex", qua_section(sw=3, lower=True) + grd_section(sw=9))
    write("second_section_refused.hex", qua_section() +
          grd_section(extra=[rec(2, 0, [0x10, 0x00])]) + qua_section())
    write("no_final_eof.hex", qua_section()[:-1])
    write("trailing_empty_line.hex", qua_section() + [""])


if __name__ == "__main__":
    main()
