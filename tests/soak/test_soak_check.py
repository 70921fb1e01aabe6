"""The soak's checks (scripts/soak_check.py) on small runs written here: each check fails on the
fault it is there for and lets the sound run and its excused cases through."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest
from datetime import datetime

CHECK = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "soak_check.py")
T0 = datetime(2027, 1, 3, 12, 0, 0).timestamp() * 1000.0


def at(ms):
    return datetime.fromtimestamp((T0 + ms) / 1000.0).isoformat(timespec="milliseconds")


class Run:
    """A run's files: the simulator's transcript, psuctl's JSON Lines and standard error."""

    def __init__(self):
        self.transcript = ["%s EXEC soak_host" % at(0)]
        self.jsonl = ['{"event":"polling","time":"%s+00:00"}' % at(1)]
        self.err = []
        self.accepted = self.written = self.not_delivered = self.not_run = 0

    def sim(self, ms, tag, text=""):
        self.transcript.append(("%s %s %s" % (at(ms), tag, text)).rstrip())

    def host(self, ms, event, **fields):
        parts = ['"event":"%s"' % event, '"time":"%s+00:00"' % at(ms)]
        parts += ['"%s":"%s"' % kv for kv in fields.items()]
        self.jsonl.append("{%s}" % ",".join(parts))

    def cycle(self, ms):
        self.jsonl.append('{"cycle":1,"set_voltage":1,"time":"%s+00:00"}' % at(ms))

    def command(self, ms, text, on_wire=True):
        """A command written at ms, received 1 ms later unless on_wire is false."""
        self.accepted += 1
        self.written += 1
        self.host(ms, "command_written", wire=text)
        if on_wire:
            self.sim(ms + 1, "RX", text)

    def unsent(self, ms, text, event="command_not_delivered"):
        self.accepted += 1
        if event == "command_not_delivered":
            self.not_delivered += 1
        else:
            self.not_run += 1
        self.host(ms, event, wire=text)

    def stats(self, ms, cycles, rss_kb):
        self.err.append("psuctl: stats uptime_ms=%d cycles=%d rss_kb=%d heap_bytes=1 fds=1 "
                        "threads=2" % (ms, cycles, rss_kb))

    def end(self, ms, accepted=None):
        self.host(ms, "summary")
        self.sim(ms + 1, "CHILD", "0")
        self.err.append("psuctl: commands accepted: %d, written: %d, not delivered: %d, not "
                        "run: %d" % (self.accepted if accepted is None else accepted,
                                     self.written, self.not_delivered, self.not_run))

    def check(self, *options, truth_exit=0):
        with tempfile.TemporaryDirectory() as folder:
            files = {}
            for name, lines in (("transcript.log", self.transcript),
                                ("psuctl.out", self.jsonl), ("psuctl.err", self.err)):
                files[name] = os.path.join(folder, name)
                with open(files[name], "w") as f:
                    f.write("".join(line + "\n" for line in lines))
            truth = os.path.join(folder, "truth_check")
            with open(truth, "w") as f:
                # The records it was given, as truth_check counts them.
                f.write("#!/bin/sh\nfor jsonl; do :; done\n"
                        "echo \"records $(grep -c '\"cycle\"' \"$jsonl\"), right 1, "
                        "missing 0, wrong %d (answers 1)\"\nexit %d\n" % (truth_exit, truth_exit))
            os.chmod(truth, stat.S_IRWXU)
            done = subprocess.run(
                [sys.executable, CHECK, "--transcript", files["transcript.log"], "--jsonl",
                 files["psuctl.out"], "--err", files["psuctl.err"], "--truth-check", truth,
                 "--pause-ms", "100", "--reply-wait-ms", "2000", "--command-every", "500",
                 *options], capture_output=True, text=True)
        self.rows = dict(line.split("\t")[1:3] for line in done.stdout.splitlines()
                         if line.startswith("ROW\t"))
        self.failures = [line.split("\t", 1)[1] for line in done.stdout.splitlines()
                         if line.startswith("FAIL\t")]
        self.code = done.returncode
        return self

    def failed(self, words):
        return any(words in why for why in self.failures)


def commands_run(case):
    """Three commands around a vanish at 1000 ms; case says what happens to the second."""
    run = Run()
    run.command(100, "VOLTage 5")
    run.sim(150, "RX", "VOLTage?")
    if case == "on the wire":
        run.command(900, "VOLTage 1.001")
    elif case == "lost at the hang-up":
        run.command(900, "VOLTage 1.001", on_wire=False)
    elif case == "missing, a query after it":
        run.command(900, "VOLTage 1.001", on_wire=False)
        run.sim(950, "RX", "CURRent?")
    elif case == "missing, no vanish after it":
        run.command(500, "VOLTage 1.001", on_wire=False)
        run.sim(600, "RX", "CURRent?")
    elif case == "not delivered, on the wire":
        run.unsent(900, "VOLTage 1.001")
        run.sim(901, "RX", "VOLTage 1.001")
    elif case == "twice on the wire":
        run.command(900, "VOLTage 1.001")
        run.sim(905, "RX", "VOLTage 1.001")
    run.sim(1000, "VANISH")
    run.host(1001, "port_vanished")
    run.sim(1100, "BACK")
    run.host(1150, "port_back")
    run.command(1200, "VOLTage 1.002")
    run.end(1300)
    return run


class Commands(unittest.TestCase):
    def test_walk(self):
        # case, fails, lost at a hang-up
        for case, fails, lost in (("on the wire", False, 0),
                                  ("lost at the hang-up", False, 1),
                                  ("missing, a query after it", True, 0),
                                  ("missing, no vanish after it", True, 0),
                                  ("not delivered, on the wire", True, 0),
                                  ("twice on the wire", True, 0)):
            with self.subTest(case):
                run = commands_run(case).check()
                self.assertEqual(run.failed("command(s)"), fails, run.failures)
                row = next(v for k, v in run.rows.items() if k.startswith("Commands written"))
                self.assertTrue(row.endswith("/ %d" % lost), row)

    def test_account(self):
        run = commands_run("on the wire")
        self.assertFalse(run.check().failed("account"), run.failures)
        # One accepted more than written, not delivered and not run.
        run.err[-1] = run.err[-1].replace("accepted: 3", "accepted: 4")
        self.assertTrue(run.check().failed("does not add up"), run.failures)
        # An account that adds up but not to psuctl's events.
        run.err[-1] = "psuctl: commands accepted: 4, written: 3, not delivered: 1, not run: 0"
        self.assertTrue(run.check().failed("disagrees with its events"), run.failures)


class Vanish(unittest.TestCase):
    def test_returns(self):
        # Vanishes at 1 s and 9 s. case: whether psuctl saw the first come back, when the
        # second came back (ms, None: never) and whether psuctl saw it, when the run ended;
        # whether the run fails.
        for case, first, back, seen, end, fails in (
                ("both came back", True, 9100, True, 9500, False),
                ("the first not seen back", False, 9100, True, 9500, True),
                ("the run ended before the last came back", True, None, False, 9500, False),
                ("the run ended just after the last came back", True, 9100, False, 9500, False),
                ("the last not seen back for seconds", True, 9100, False, 15000, True)):
            with self.subTest(case):
                run = Run()
                run.sim(1000, "VANISH")
                run.host(1001, "port_vanished")
                run.sim(1100, "BACK")
                if first:
                    run.host(1150, "port_back")
                run.sim(9000, "VANISH")
                run.host(9001, "port_vanished")
                if back is not None:
                    run.sim(back, "BACK")
                    if seen:
                        run.host(back + 50, "port_back")
                run.end(end)
                self.assertEqual(run.check().failed("without a return"), fails, run.failures)

    def test_unseen_vanish(self):
        run = Run()
        run.sim(1000, "VANISH")
        run.sim(1100, "BACK")
        run.end(5000)
        self.assertTrue(run.check().failed("psuctl saw 0"), run.failures)


class Rate(unittest.TestCase):
    def test_against_the_model(self):
        # Without faults a cycle is ten records, each the pause and the host's own 0.3 ms, and
        # a command record every 500 ms: 10 * 100.3 / (1 - 100.3 / 500) = 1254.7 ms.
        for case, cycle_ms, fails in (("as predicted", 1255, False),
                                      ("within the margin", 1500, False),
                                      ("too slow", 1700, True)):
            with self.subTest(case):
                run = Run()
                for n in range(1, 61):
                    run.cycle(n * cycle_ms)
                run.end(60 * cycle_ms + 1)
                self.assertEqual(run.check().failed("cycle rate"), fails, run.failures)

    def test_faults_lower_the_expectation(self):
        run = Run()
        for n in range(1, 61):
            run.cycle(n * 3500)
        run.end(60 * 3500 + 1)
        self.assertTrue(run.check().failed("cycle rate"))
        # The soak's faults: drops cost a reply wait each, a vanish every 120 s stops 3 s.
        self.assertFalse(run.check("--drop-every", "17", "--garbage-every", "11", "--delay", "15",
                                   "--split", "5", "--split-gap", "10", "--crlf",
                                   "--vanish-every", "120000", "--return-after", "3000")
                         .failed("cycle rate"), run.failures)


class Memory(unittest.TestCase):
    def test_growth(self):
        hour = 3600000
        # resident memory at sample i of 100 over two hours, fails
        for case, rss, fails in (("flat", lambda i: 16000, False),
                                 ("under 1 KiB/h", lambda i: 16000 + i // 80, False),
                                 ("levelled off in the first half", lambda i: 16000 + min(i, 40),
                                  False),
                                 ("rising", lambda i: 16000 + i, True)):
            with self.subTest(case):
                run = Run()
                for i in range(100):
                    run.stats(i * 2 * hour // 100, 100 + i * 50, rss(i))
                run.end(2 * hour)
                self.assertEqual(run.check().failed("resident memory"), fails, run.failures)

    def test_accelerated_counts_cycles(self):
        run = Run()
        # 4 KiB over 5,000 cycles: 8 KiB per 10,000, rising to the end; too short to judge
        # until the samples span 10,000 cycles.
        for i in range(100):
            run.stats(i * 1000, 100 + i * 50, 16000 + i * 4 // 100)
        run.end(100000)
        self.assertFalse(run.check("--accelerated").failed("resident memory"), run.failures)
        self.assertIn("not judged", next(v for k, v in run.rows.items()
                                         if k.startswith("Resident memory")))
        run = Run()
        for i in range(100):
            run.stats(i * 1000, 100 + i * 500, 16000 + i * 40 // 100)
        run.end(100000)
        self.assertTrue(run.check("--accelerated").failed("resident memory"), run.failures)


class Values(unittest.TestCase):
    def test_copy_of_a_run_still_going(self):
        # Records after the transcript's last line have their answers beyond it: only those
        # before it go to truth_check, and only while the transcript has no end.
        run = Run()
        run.sim(1000, "RX", "VOLTage?")
        run.cycle(900)
        run.cycle(1100)
        run.check()
        self.assertTrue(run.rows["Published values against the simulator's answers "
                                 "(truth_check)"].startswith("records 1,"), run.rows)
        run.end(1200)
        run.check()
        self.assertTrue(run.rows["Published values against the simulator's answers "
                                 "(truth_check)"].startswith("records 2,"), run.rows)

    def test_wrong_value_fails(self):
        for truth_exit, fails in ((0, False), (1, True), (2, True)):
            with self.subTest(truth_exit=truth_exit):
                run = commands_run("on the wire").check(truth_exit=truth_exit)
                self.assertEqual(run.failed("wrong values") or run.failed("truth_check"), fails,
                                 run.failures)


if __name__ == "__main__":
    unittest.main()
