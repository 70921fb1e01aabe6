"""Ctrl-C on a serving psuctl with --off-on-exit while a client keeps sending OUTP ON: once the
switch-off has begun no setting reaches the wire after it, and the client is told why."""

import os
import signal
import socket
import threading
import time

import pytest

from conftest import Served, ask, psuctl, wait_until


class Streamer(threading.Thread):
    """A client sending OUTP ON every 200 ms, asking for its errors now and then."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.stop = threading.Event()
        self.errors = []

    def run(self):
        reader = self.sock.makefile("rb")
        try:
            while not self.stop.is_set():
                self.sock.sendall(b"OUTP ON\nSYST:ERR?\n")
                self.errors.append(reader.readline().decode().strip())
                time.sleep(0.2)
        except OSError:
            pass  # the server went: the run has ended


def settings_after_off(served):
    wire = served.received()
    assert "OUTPut OFF" in wire, wire[-20:]
    last_off = len(wire) - 1 - wire[::-1].index("OUTPut OFF")
    return wire[last_off + 1:]


# More runs for a measurement: MYDMM_SWITCHOFF_RUNS=20.
@pytest.mark.parametrize("run", range(int(os.environ.get("MYDMM_SWITCHOFF_RUNS", "3"))))
def test_nothing_follows_the_switch_off(tmp_session, run):
    served = Served(f"switchoff-{run}", tmp_session, psuctl("--off-on-exit"))
    streamer = Streamer(served.scpi)
    streamer.start()
    try:
        # Settings on the wire first, so that the signal falls into a stream of them.
        wait_until(lambda: "OUTPut ON" in served.received(), 20, "OUTPut ON on the wire")
        time.sleep(0.3 + 0.4 * (run % 5))
        os.killpg(served.proc.pid, signal.SIGINT)
        code = served.proc.wait(timeout=30)
    finally:
        streamer.stop.set()
        streamer.join(timeout=10)
    served.stop()
    assert code in (130, 1), served.log_text()[-2000:]
    assert settings_after_off(served) == [], served.log_text()[-2000:]
    assert "output switched off" in served.log_text()
    # A client still sending while the run ended was told so, not met with silence.
    assert any("run is ending" in e for e in streamer.errors), streamer.errors[-10:]


def test_a_setting_right_after_serving_is_written(tmp_session):
    # The server starts once the port is open: a setting sent as soon as it listens, before
    # the first reading, is written, not refused as "the port is not open".
    served = Served("first-setting", tmp_session, psuctl(), wait_reading=False)
    try:
        sock = wait_until(lambda: served.alive()
                          and socket.create_connection(("127.0.0.1", served.scpi), timeout=5),
                          40, "the server to listen")
        with sock:
            reader = sock.makefile("rb")
            sock.sendall(b"VOLT 2.5\n*OPC?\nSYST:ERR?\n")
            assert reader.readline().decode().strip() == "1"
            assert reader.readline().decode().strip().startswith("0,")
        wait_until(lambda: "VOLTage 2.5" in served.received(), 10, "VOLTage 2.5 on the wire")
    finally:
        served.stop()
