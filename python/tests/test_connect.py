"""Supply.connect: the Python client against the SCPI server of a running psuctl on psu-sim,
with the API of a Supply it starts itself."""

import os
import socket
import subprocess
import time

import pytest

from mydmm import CommandRefused, Simulator, Supply, SupplyClosed
from mydmm.tools import end_process, find_tool


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def served(tmp_path):
    port = free_port()
    with Simulator(load=10, transcript=tmp_path / "transcript.log") as sim:
        host = subprocess.Popen(
            [find_tool("psuctl", None, "MYDMM_PSUCTL"), "--usb", "--serve", f"127.0.0.1:{port}",
             "--limit-voltage", "15"],
            env=sim.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert host.poll() is None, host.stderr.read()
                time.sleep(0.1)
        yield port, sim
        end_process(host)


def test_connect_has_the_api_of_supply(served):
    port, sim = served
    with Supply.connect(f"127.0.0.1:{port}", off_on_exit=True) as psu:
        first = next(psu.readings(timeout=10))
        assert (first.set_voltage, first.set_current, first.output) == (5, 1, False)
        assert first.time.utcoffset() is not None
        written = psu.set_current(0.5)
        assert written.name == "command_written"
        psu.set_voltage(12)
        psu.output(True)
        # 12 V into 10 ohms wants 1.2 A; the 0.5 A limit holds it at 5 V.
        r = psu.wait_for(lambda r: r.output and r.mode == "CC", timeout=15)
        assert (r.set_voltage, r.set_current) == (12, 0.5)
        assert (r.meas_voltage, r.meas_current, r.meas_power) == (5, 0.5, 2.5)
        # The host's limit holds for clients too, and nothing is sent.
        with pytest.raises(CommandRefused) as refused:
            psu.set_voltage(20)
        assert "15 V" in refused.value.reason
        with pytest.raises(CommandRefused):
            psu.send("ramp voltage 0 5 1 1s")
        psu.ovp(True, level=13)
        assert psu.wait_for(lambda r: r.ovp, timeout=15).ovp_level == 13
        assert [e.name for e in psu.events()].count("command_refused") == 2
    # Closing switched the output off and left the host running.
    with Supply.connect(f"127.0.0.1:{port}") as again:
        assert again.wait_for(lambda r: r.output is False, timeout=15).set_voltage == 12


def test_connect_to_nothing_says_so():
    with pytest.raises(SupplyClosed):
        Supply.connect(f"127.0.0.1:{free_port()}", timeout=2)
