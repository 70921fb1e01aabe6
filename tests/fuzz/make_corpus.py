#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_receive into corpus/ (the layout is described at the top of
fuzz_receive.cpp). Run it again after changing the seeds below; the files are kept in the
repository."""

import pathlib

# Command indices, as fuzz_receive numbers them.
STATUS, VOLTAGE, CURRENT, MEAS_VOLTAGE, MEAS_CURRENT, MEAS_POWER, OVP, OCP = range(8)
IDN, SET_VOLTAGE, UNINTERPRETED, NONE = range(8, 12)


def seed(body, command=STATUS, stray=False, rearm=0, step=0, fill=0, fill_byte=b"A",
         fill_offset=0, chunks=(3, 5)):
    header = bytes([command | (0x10 if stray else 0), rearm, step, fill, fill_byte[0],
                    fill_offset & 0xFF, fill_offset >> 8, len(chunks) - 1]) + bytes(chunks)
    return header + body


SEEDS = {
    # Status words: mode, output, protections and the store index from bits 4 to 8.
    "status_13": seed(b"13\n"),
    "status_8C": seed(b"8C\n"),
    "status_1F0": seed(b"1F0\n"),
    "status_100": seed(b"100\n"),
    "status_zz": seed(b"zz\n"),
    "status_0": seed(b"0\n"),
    "status_0x13": seed(b"0x13\n"),
    "status_negative": seed(b"-1\n"),
    "status_overflow": seed(b"FFFFFFFFFFFF\n"),
    "status_twice": seed(b"13\n13\n", rearm=0xFF),
    # Numbers for the set values, measured values and protection levels.
    "voltage_5": seed(b"5\n", VOLTAGE),
    "current_1.5": seed(b"1.5\n", CURRENT),
    "meas_voltage_123.456": seed(b"123.456\n", MEAS_VOLTAGE),
    "meas_voltage_negative": seed(b"-1.5\n", MEAS_VOLTAGE),
    "meas_current_small": seed(b"0.0004\n", MEAS_CURRENT),
    "meas_power_12.6": seed(b"12.6\n", MEAS_POWER),
    "ovp_31": seed(b"31\n", OVP),
    "ocp_1.5": seed(b"1.5\n", OCP),
    "number_garbage": seed(b"abc\n", VOLTAGE),
    "number_comma": seed(b"1,5\n", CURRENT),
    "number_spaces": seed(b"  2.25 \t\n", VOLTAGE),
    "number_exponent": seed(b"1.5e2\n", MEAS_POWER),
    "number_huge": seed(b"1e308\n", OVP),
    "number_overflow": seed(b"1e400\n", OCP),
    "number_inf": seed(b"inf\n", MEAS_VOLTAGE),
    "number_nan": seed(b"nan\n", MEAS_CURRENT),
    "number_minus_zero": seed(b"-0.0001\n", VOLTAGE),
    # Identity replies.
    "idn_four": seed(b"A,B,C,D\n", IDN),
    "idn_empty_field": seed(b"A,B,,D\n", IDN),
    "idn_three": seed(b"A,B,C\n", IDN),
    "idn_five": seed(b"A,B,C,D,E\n", IDN),
    "idn_utf8": seed("Mak\u00e9r,M\u00f6del,\u2211,\u7248\u672c 1\n".encode(), IDN),
    "idn_invalid_utf8": seed(b"\xff,\xfe,\xc3,\xed\xa0\x80\n", IDN),
    "idn_bom": seed(b"\xef\xbb\xbf\n\xef\xbb\xbfA,B,C,D\n", IDN, rearm=0xFF),
    # Who a line answers: no reply expected, an uninterpreted query, nothing current, a line
    # before the command was sent.
    "set_command": seed(b"12.5\n", SET_VOLTAGE),
    "uninterpreted": seed(b"1.0\n", UNINTERPRETED),
    "none": seed(b"13\n", NONE),
    "stray_line": seed(b"13\n8C\n", stray=True, rearm=0x01),
    "second_line_ignored": seed(b"5\n6\n", VOLTAGE),
    "poll_cycle": seed(b"13\n5\n1.5\n4.99\n0.2\n1.0\n6\n2\n", STATUS, rearm=0xFF, step=1),
    "poll_cycle_rotating": seed(b"8C\n12\n3\n11.9\n2.9\n34.5\n13\n3.1\nA,B,C,D\n?\nx\n1F0\n",
                                STATUS, rearm=0xFF, step=1, chunks=(1, 7, 2)),
    # Framing: line ends, zero bytes, empty lines, chunk boundaries.
    "crlf": seed(b"1.5\r\n", VOLTAGE),
    # Replies that are no value, echoes, and replies owed by a sending that went unanswered.
    "number_two_points": seed(b"12.3.4\n", MEAS_CURRENT),
    "number_nul_inside": seed(b"1.\x00 234\n", MEAS_CURRENT),
    "number_suffix_then_value": seed(b"12abc\n0.25\n", CURRENT, rearm=0x01),
    "status_suffix": seed(b"13h\n", STATUS),
    "echo_then_reply": seed(b"VOLTage?\n5.00\n", VOLTAGE),
    # A command text that was not sent lately is no echo: it is the reply, and no number.
    "command_text_not_sent": seed(b"VOLTage?\n1.5\n", OCP),
    "idn_crlf": seed(b"A,B,C,D\r\n", IDN),
    # The set voltage goes unanswered (only its echo comes), the set current is asked: the set
    # voltage's late reply is dropped, the next line is the set current.
    "late_reply_dropped": seed(b"VOLTage?\n1.5\n2.5\n", VOLTAGE, rearm=0x01, step=1),
    "cr_only": seed(b"\r\r\r\n", STATUS),
    "nul_first": seed(b"\x0013\n8C\n", STATUS),
    "nul_inside": seed(b"1\x003\n", STATUS),
    "empty_lines": seed(b"\n\n13\n", STATUS),
    "split_12.5_3.0": seed(b"12.5\n3.0\n", MEAS_VOLTAGE, rearm=0x01, chunks=(3, 3, 3)),
    "empty_chunks": seed(b"1.5\n2.5\n", CURRENT, rearm=0xFF, chunks=(0, 1, 0, 2)),
    "unfinished_line": seed(b"13\n1.5", STATUS, rearm=0xFF),
    # Long lines (fill from 192 on: 65536 - 128 + (v - 192) * 4 bytes): at the bound, one past
    # it, past it with and without a line feed, in 64 KiB chunks, and many empty lines.
    "long_at_bound": seed(b"\n13\n", STATUS, rearm=0xFF, fill=224, fill_byte=b"7"),
    "long_at_bound_64k_chunk": seed(b"\n13\n", STATUS, rearm=0xFF, fill=224, fill_byte=b"7",
                                    chunks=(255, 1)),
    "long_past_bound": seed(b"A\n13\n", STATUS, rearm=0xFF, fill=224, fill_byte=b"A"),
    "long_unfinished": seed(b"13\n", STATUS, fill=255, fill_byte=b"F", fill_offset=3),
    "long_64k_chunks": seed(b"x\n13\n8C\n", STATUS, rearm=0xFF, fill=255, fill_byte=b"1",
                            chunks=(255, 1)),
    "long_then_reply": seed(b"5\n6\n", VOLTAGE, rearm=0xFF, fill=240, fill_byte=b"9",
                            chunks=(100, 127)),
    "long_ordinary": seed(b"1.5\n", VOLTAGE, fill=150, fill_byte=b"0"),
    "many_empty_lines": seed(b"13\n", STATUS, rearm=0x80, fill=100, fill_byte=b"\n"),
}


# Inputs the fuzzer found, kept byte for byte: each once made the driver and the oracle disagree.
FOUND = {
    # a number below the range of a double (2.91e-40013) in a rotating poll cycle
    "number_below_double_range": b'\x00\xff\x01\x00A\x00 \x02\x01\x06\x027C\n12\n3\n11.9\n2.91e-40013\n3.1\nA,B,C,D\n?\nx\n1F0\n',
    # an echo after many sendings without time between them
    "echo_after_many_sendings": b'\x08\x00\x010x10\x01\x03\x05VOLTage?\n5\xd2\xd7,00\xc0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff_\xc0\x00u; *',
    # a late reply after a set command sent between it and its query
    "reply_after_set_command": b'\x00\xff\x01\x00A\xff\x01\x00A\x00@\x00\r\n\x01\x033\n5\n1.\x00@\x00\r\n\x01\x033\n5\n1.[5\n4.99\n0.2\n1.0\n6\n2\n',
}


def main():
    corpus = pathlib.Path(__file__).resolve().parent / "corpus"
    corpus.mkdir(exist_ok=True)
    for old in corpus.iterdir():
        old.unlink()
    seeds = {**SEEDS, **FOUND}
    for name, data in seeds.items():
        (corpus / name).write_bytes(data)
    print(f"{len(seeds)} seeds written to {corpus}")


if __name__ == "__main__":
    main()
