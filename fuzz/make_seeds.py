#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Small by design: a few valid inputs of every kind the target reads, and a few
near misses. The fuzzer grows its own working corpus in build-fuzz/."""
import base64
import os
import struct

ROOT = os.path.dirname(os.path.abspath(__file__))


def record(rtype, adr, data, upper=True):
    body = bytes([len(data), (adr >> 8) & 0xFF, adr & 0xFF, rtype]) + bytes(data)
    chk = (-sum(body)) & 0xFF
    text = ":" + (body + bytes([chk])).hex()
    return text.upper() if upper else text


def ela(upper16):
    return record(4, 0, [(upper16 >> 8) & 0xFF, upper16 & 0xFF])


EOF_REC = record(1, 0, [])


def byte_section():
    """A byte-addressed model (probe word 0x5001 at 0x1D0FFFF0, version at
    0x1D0FEFF4): a little data at the start of its range."""
    lines = [ela(0x1D00)]
    lines.append(record(0, 0x0000, list(range(16))))
    lines.append(record(0, 0x0010, [0xFF] * 4 + list(range(0x40, 0x4C))))
    lines.append(ela(0x1D0F))
    lines.append(record(0, 0xEFF4, list(struct.pack("<I", 12))))
    lines.append(record(0, 0xFFF0, list(struct.pack("<I", 0x5001))))
    lines.append(EOF_REC)
    return lines


def word_section():
    """A word-addressed model (16-bit probe word 11 at unit 0x27FFFA, also its
    version): words are written high byte first."""
    lines = [ela(0x0020)]
    lines.append(record(0, 0x0000, [0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88]))
    lines.append(ela(0x0027))
    lines.append(record(0, 0xFFFA, [0x00, 0x0B]))
    lines.append(EOF_REC)
    return lines


def write(target, name, data):
    d = os.path.join(ROOT, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    b = "\n".join(byte_section()) + "\n"
    w = "\r\n".join(word_section()) + "\r\n"

    # Line and file check.
    write("fuzz_hexline", "data_record", record(0, 0x1234, [1, 2, 3, 4]))
    write("fuzz_hexline", "data_record_lower", record(0, 0xABCD, [0xAB, 0xCD], upper=False) + "\r\n")
    write("fuzz_hexline", "ela", ela(0x1D0F) + "\n")
    write("fuzz_hexline", "eof", EOF_REC + "\n")
    write("fuzz_hexline", "bad_checksum", record(0, 0, [1, 2])[:-2] + "00\n")
    write("fuzz_hexline", "type6", record(6, 0, [1]) + "\n")
    write("fuzz_hexline", "file_byte", b)
    write("fuzz_hexline", "file_word_crlf", w)

    # Record reader, searches and loading: byte 0 = addressing and block room.
    for target in ("fuzz_hexread", "fuzz_hexrecords"):
        write(target, "byte_room256", b"\x00" + b.encode())
        write(target, "word_room256", b"\x01" + w.encode())
        write(target, "two_sections", b"\x00" + (b + w).encode())
        write(target, "byte_room8", b"\x8e" + b.encode())
        write(target, "word_odd", b"\x01" + ("\n".join(
            [ela(0x0020), record(0, 0, [1, 2, 3]), ela(0x0027), record(0, 0xFFFA, [0, 0x0B]), EOF_REC]) + "\n").encode())

    # Settings.
    write("fuzz_settings", "written", "ZQS update config file\nFILE: /tmp/a.hex\nIP: 192.168.0.7\n"
          "PORT: /dev/ttyUSB0\nCONNECT: 1\n")
    write("fuzz_settings", "crlf_octal_hex", "FILE: C:\\x y.hex\r\nIP: 010.0x10.0.1\r\nPORT: COM3\r\nCONNECT: 0x2\r\n")
    write("fuzz_settings", "out_of_range", "IP: 256.1.1.1\nIP: -1.2.3.4\nCONNECT: 99999999999999999999\nPORT:\n")

    # Bus: op, four parameters, then the device stream as length-prefixed pieces.
    ident = struct.pack("<III", 0x13, 0x8001_0005, (~(0x13 + 0x8001_0005)) & 0xFFFFFFFF)
    ident_no_mode = struct.pack("<III", 0x13, 0x0001_0005, (~(0x13 + 0x0001_0005)) & 0xFFFFFFFF)
    start_ack = struct.pack("<I", 0x10000014)
    end_ack = struct.pack("<I", 0x10020014)
    block_ack = struct.pack("<I", 0x10030014)

    def pieces(*chunks):
        out = b""
        for c in chunks:
            out += bytes([len(c)]) + c
        return out

    write("fuzz_zqbus", "get_ack", bytes([0, 4, 0, 0, 0x10]) + pieces(b"\x55\x14", b"\x00\x00\x10"))
    write("fuzz_zqbus", "id", bytes([1, 0, 0, 0, 0]) + pieces(b"\x01\x02", ident[:5], ident[5:]))
    write("fuzz_zqbus", "boot_ready", bytes([2, 3, 0, 0, 0]) + pieces(ident))
    write("fuzz_zqbus", "boot_rounds", bytes([2, 3, 0, 0, 0]) + pieces(ident_no_mode) +
          b"".join(pieces(start_ack, ident) for _ in range(20)))
    write("fuzz_zqbus", "start", bytes([3, 0x01, 0x50, 12, 0]) + pieces(b"", start_ack, ident))
    write("fuzz_zqbus", "short_block", bytes([4, 0, 16, 0, 0]) + pieces(block_ack))
    write("fuzz_zqbus", "end_refused", bytes([5, 1, 2, 3, 4]) + pieces(struct.pack("<I", 0x90020014), end_ack))
    write("fuzz_zqbus", "snd_wait", bytes([6, 0xFE, 0, 0, 0x04]) + pieces(struct.pack("<I", 0x04FE0014)))


    # Run records: record lines, gathered events, the window's older lines,
    # and the near misses the report must refuse without harm.
    t = '"time":"2026-12-15T09:00:00+01:00","file":"/fw/fw.hex","connection":"10.0.0.1"'
    write("fuzz_records", "run_of_two",
          "{" + t + ',"system":"KLV/BRK","number":1,"count":2,"sw":12,"result":"successful",'
          '"code":0,"run":"r1","attempt":1,"station":"bench-1"}\n'
          "{" + t + ',"system":"KLV/XS (3)","number":2,"count":2,"sw":0,"result":"end error",'
          '"code":-4,"run":"r1","attempt":1,"station":"bench-1"}\n')
    write("fuzz_records", "events",
          '{"event":"connect","connection":"10.0.0.1"}\n'
          '{"event":"system_end","number":1,' + t[1:] + ',"system":"KLV/BRK","result":"successful","run":"r2","attempt":2}\n'
          '{"event":"end","result":"ok"}\n')
    write("fuzz_records", "station_units",
          "{" + t + ',"system":"KLV/BRK","result":"successful","unit":1,"unit_id":"SN\\u0000\\u001b]0;x\\u0007",'
          '"station":"=cmd","run":"r3"}\r\n'
          "{" + t + ',"result":"wrong device","unit":2,"unit_id":"\\ufffd","run":"r4"}\n')
    write("fuzz_records", "window_old",
          "{" + t + ',"system":"KLV/BRK","sw":12,"result":"successful","code":0}\n'
          "{" + t + ',"result":"no connection","code":-3}\n\n')
    write("fuzz_records", "near_misses",
          '{"connection":"x","result":"successful","system":[[[[[[[[[[]]]]]]]]]]}\n'
          '{"connection":1,"result":"successful"}\n[1,2]\n42\n{"time":"2026-13-45T99:00:00+25:00"\n'
          '{"connection":"x","result":"successful","number":99999999999999999999,"count":-3}\n')

    # A scanner's lines: labels, a line end of each kind, UTF-8, the length
    # limit either side, and what a terminal must never see raw.
    write("fuzz_station_id", "label", b"SN0042\r\n")
    write("fuzz_station_id", "utf8", "Prüfling µ-7\n".encode("utf-8"))
    write("fuzz_station_id", "at_limit", b"A" * 64)
    write("fuzz_station_id", "over_limit", b"A" * 65 + b"\n")
    write("fuzz_station_id", "escapes", b"\x1b]0;title\x07\x1b[41mSN1\n")
    write("fuzz_station_id", "near_utf8", b"SN\xc2\x9b31m\xc0\xaf\xed\xa0\x80\xe2\x82")
    write("fuzz_station_id", "blank", b"  \t \n")

    # Signed files' readers: byte 0 chooses (0 PEM key, 1 DER key, 3 DER
    # signature); keys and signatures made by openssl (tests/data/signing/).
    signing = os.path.join(ROOT, "..", "tests", "data", "signing")

    def fixture(name):
        with open(os.path.join(signing, name), "rb") as f:
            return f.read()

    pem = fixture("a.pub.pem")
    der = base64.b64decode(b"".join(pem.splitlines()[1:-1]))
    write("fuzz_signature", "pem_key", b"\x00" + pem)
    write("fuzz_signature", "pem_key_crlf_text", b"\x00" + b"release key\r\n" + pem.replace(b"\n", b"\r\n"))
    write("fuzz_signature", "pem_p384", b"\x00" + fixture("p384.pub.pem"))
    write("fuzz_signature", "pem_rsa", b"\x00" + fixture("rsa.pub.pem"))
    write("fuzz_signature", "pem_private", b"\x00" + fixture("test-only-private-key.pem"))
    write("fuzz_signature", "der_key", b"\x01" + der)
    write("fuzz_signature", "der_key_compressed", b"\x01" + bytes([0x30, 0x39]) + der[2:24] + bytes([0x22, 0, 2]) +
          der[27:59])
    write("fuzz_signature", "sig_33", b"\x03" + fixture("a.sig"))
    write("fuzz_signature", "sig_short", b"\x03" + fixture("a.short.sig"))
    write("fuzz_signature", "sig_long_form", b"\x03" + bytes([0x30, 0x81, 0x06, 2, 1, 1, 2, 1, 1]))


if __name__ == "__main__":
    main()
