"""The Python client against psu-sim on listed ports, through the built psuctl and plug-in.

Each test has port names of its own (CTest locks them). The simulator starts at 5.00 V,
1.000 A, output off, OVP 32.00 V and OCP 5.200 A disarmed; here with a 10 ohm load.
"""

import importlib.metadata
import os
import re
import signal
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

import mydmm
from mydmm import CommandRefused, Simulator, Supply, SupplyClosed, SupplyNotStarted

REPO = Path(__file__).resolve().parent.parent.parent


def received(transcript):
    """The command lines (not queries) that the simulator received, in order."""
    lines = []
    for line in Path(transcript).read_text().splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] == "RX" and not parts[2].endswith("?"):
            lines.append(parts[2])
    return lines


@pytest.fixture
def sim(tmp_path):
    transcript = tmp_path / "transcript.log"
    with Simulator(load=10, transcript=transcript) as s:
        yield s


def test_settings_reach_the_supply_and_its_readings(sim):
    with Supply(usb=True, env=sim.env) as psu:
        written = psu.set_current(0.5)
        assert written.fields["wire"] == "CURRent 0.5"
        psu.set_voltage(12)
        psu.output(True)
        # 12 V into 10 ohms wants 1.2 A; the 0.5 A limit holds it at 5 V.
        r = psu.wait_for(lambda r: r.output and r.mode == "CC", timeout=15)
        assert (r.set_voltage, r.set_current) == (12, 0.5)
        assert (r.meas_voltage, r.meas_current, r.meas_power) == (5, 0.5, 2.5)
        assert r.time.utcoffset() is not None
        psu.ovp(True, level=13)
        r = psu.wait_for(lambda r: r.ovp, timeout=15)
        assert r.ovp_level == 13
        # The whole identity, not only its version.
        assert psu.identity == {"maker": "KV", "model": "SIMPSU-1", "serial": "SIM000001",
                                "version": "V2.1"}
    assert psu.returncode == 0
    # Each command went out once, in order, and was acknowledged once.
    expected = ["CURRent 0.5", "VOLTage 12", "OUTPut ON", "OVP:SETting 13", "OVP:STATus ON"]
    assert received(sim.transcript) == expected
    assert [e.fields["wire"] for e in psu.events("command_written")] == expected
    assert [e.fields["line"] for e in psu.events("command_written")] == [1, 2, 3, 4, 5]


def test_record_reaches_psuctl(sim, tmp_path):
    import sqlite3

    path = tmp_path / "run.sqlite"
    with Supply(usb=True, env=sim.env, record=path) as psu:
        psu.set_voltage(3)
        psu.wait_for(lambda r: r.set_voltage == 3, timeout=15)
    assert psu.returncode == 0
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert db.execute("SELECT value FROM run WHERE key = 'serial'").fetchone() == ("SIM000001",)
        assert db.execute("SELECT count(*) FROM readings WHERE set_voltage = 3").fetchone()[0] >= 1
        assert db.execute("SELECT wire FROM commands WHERE fate = 'written'").fetchall() == [
            ("VOLTage 3",)]


def test_refused_command_changes_nothing(sim):
    with Supply(usb=True, env=sim.env, limit_voltage=10) as psu:
        with pytest.raises(CommandRefused) as refused:
            psu.set_voltage(12)
        assert refused.value.reason == "voltage 12 V is above the voltage limit of 10 V"
        with pytest.raises(CommandRefused):
            psu.send("volts 3")
        # A NUL is refused, not cut off: what follows it is never taken for a command.
        with pytest.raises(CommandRefused) as refused:
            psu.send("\x00voltage 6")
        assert refused.value.reason == "the line holds the control byte 0x00 at column 1"
        # Still in use after a refusal.
        psu.set_voltage(7.5)
        r = psu.wait_for(lambda r: r.set_voltage == 7.5, timeout=15)
        assert r.set_voltage == 7.5
    assert received(sim.transcript) == ["VOLTage 7.5"]
    # Refused lines make psuctl's exit code say so.
    assert psu.returncode == 2


def test_settings_outside_the_supply_range_raise(sim):
    # The simulated model's own ranges, from its identity, not the range any supply may take.
    with Supply(usb=True, env=sim.env) as psu:
        with pytest.raises(CommandRefused) as refused:
            psu.save(9)
        assert refused.value.reason == "save 9 is outside the supply's slots 1 to 5"
        with pytest.raises(CommandRefused) as refused:
            psu.set_voltage(99)
        assert refused.value.reason == "voltage 99 V is above the supply's 30 V range"
        psu.save(5)
        assert [e.fields["profile"] for e in psu.events("profile")] == [
            "KV SIMPSU-1 (built in): 0 to 30 V, 0 to 5 A, OVP 0 to 33 V, OCP 0 to 5.5 A, "
            "slots 1 to 5"]
    assert received(sim.transcript) == ["*SAV 5"]
    assert psu.returncode == 2


def test_context_manager_switches_off_and_closes_on_error(sim):
    with pytest.raises(RuntimeError, match="in the block"):
        with Supply(usb=True, env=sim.env, off_on_exit=True) as psu:
            psu.output(True)
            psu.wait_for(lambda r: r.output, timeout=15)
            raise RuntimeError("in the block")
    assert psu.returncode == 0
    assert psu.events("output_switched_off")
    assert received(sim.transcript) == ["OUTPut ON", "OUTPut OFF"]


def test_readings_end_with_psuctl(sim):
    with Supply(usb=True, env=sim.env, args=["--cycles", "2"]) as psu:
        cycles = [r.cycle for r in psu.readings(timeout=15)]
        assert cycles == [1, 2]
        with pytest.raises(SupplyClosed):
            psu.set_voltage(1)
    assert psu.returncode == 0


def test_wait_for_takes_readings_from_now_on(sim):
    with Supply(usb=True, env=sim.env) as psu:
        psu.wait_for(lambda r: True, timeout=15)
        # Cycles published while nobody waits are not what a later wait_for() returns.
        time.sleep(2)
        called = datetime.now(timezone.utc)
        r = psu.wait_for(lambda r: True, timeout=15)
        # A reading still in the pipe at the call may be a few milliseconds older.
        assert r.time >= called - timedelta(milliseconds=250), (r.time, called)


def test_each_consumer_has_its_own_bounded_queue(sim):
    with Supply(usb=True, env=sim.env, backlog=3) as psu:
        kept = psu.readings(timeout=15)
        slow = psu.readings(timeout=15)
        first = next(kept)
        # wait_for() takes nothing from the streams, and the streams nothing from each other.
        last = psu.wait_for(lambda r: r.cycle >= first.cycle + 2, timeout=15)
        assert [next(kept).cycle for _ in range(2)] == [first.cycle + 1, first.cycle + 2]
        assert next(slow).cycle <= first.cycle
        # A stream that is not read keeps only its newest readings, and counts the others.
        psu.wait_for(lambda r: r.cycle >= last.cycle + 6, timeout=15)
        assert slow.dropped >= 4
        cycles = [next(slow).cycle for _ in range(3)]
        assert cycles[0] >= last.cycle + 4
        assert cycles == sorted(set(cycles))
        kept.close()
        assert list(kept) == []


def test_line_trouble_is_counted_and_told():
    # A garbage line before every fifth reply: replies brought back in step, every cycle slower.
    with Simulator(load=10, args=["--garbage-every", "5"]) as sim:
        with Supply(usb=True, env=sim.env, args=["--cycles", "4"]) as psu:
            readings = list(psu.readings(timeout=15))
    assert psu.returncode == 0
    assert [r.cycle for r in readings] == [1, 2, 3, 4]
    assert all(r.link["resyncs"] > 0 and r.link["dropped"] > 0 for r in readings), readings
    slowed = psu.events("readings_slowed")
    assert len(slowed) == 1, psu.events()
    assert slowed[0].fields["resyncs"] > 0
    assert slowed[0].fields["interval_s"] > slowed[0].fields["clean_interval_s"]
    # The run's count holds every cycle's, and those of a cycle cut short by the close.
    summary = psu.events("summary")[-1].fields
    assert summary["resyncs"] >= sum(r.link["resyncs"] for r in readings)


def test_psuctl_that_cannot_start_raises_its_code_and_message():
    # The port does not exist: psuctl exits 4 before it polls; nothing may end silently.
    with Supply("ttyNOSUCH") as psu:
        with pytest.raises(SupplyNotStarted) as raised:
            for _ in psu.readings(timeout=30):
                pass
        assert raised.value.code == 4
        assert "ttyNOSUCH" in str(raised.value) and "exit code 4" in str(raised.value)
        with pytest.raises(SupplyNotStarted):
            psu.wait_for(lambda r: True, timeout=30)
        with pytest.raises(SupplyNotStarted):
            psu.set_voltage(1)
    assert psu.returncode == 4


def test_readings_raise_when_the_port_vanishes():
    with Simulator(load=10, args=["--vanish-after", "1500"]) as s:
        with Supply(usb=True, env=s.env) as psu:
            with pytest.raises(SupplyClosed) as raised:
                for _ in psu.readings(timeout=30):
                    pass
            assert not isinstance(raised.value, SupplyNotStarted)
            assert raised.value.code == 5
    assert psu.events("port_vanished")


def test_package_version():
    # The CMake project's version, given to the test run; an installed package carries it in
    # its metadata too and is the one imported.
    assert mydmm.__version__ == os.environ.get("MYDMM_VERSION", mydmm.__version__)
    assert re.fullmatch(r"\d+\.\d+\.\d+", mydmm.__version__)
    if os.environ.get("MYDMM_TEST_INSTALLED"):
        assert importlib.metadata.version("mydmm") == mydmm.__version__
        assert Path(mydmm.__file__).resolve().is_relative_to(Path(sys.prefix).resolve())
        assert (Path(mydmm.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("usb", [False, True], ids=["plain ports", "usb ports by name"])
def test_two_supplies_at_once(usb):
    # Two simulators on two listed ports, each psuctl in the test bed of its simulator (psu-sim
    # makes one per port; tst_psuctlusb puts two USB ports in one). With USB ids each client
    # names its port with usb="NAME". Each simulator picks a name no other run holds.
    with Simulator(usb=usb, load=10) as a, Simulator(usb=usb, load=10) as b:
        assert a.port != b.port
        where = [dict(usb=s.port) if usb else dict(port=s.port) for s in (a, b)]
        with Supply(env=a.env, **where[0]) as first, Supply(env=b.env, **where[1]) as second:
            first.set_voltage(3)
            second.set_voltage(9)
            first.output(True)
            second.output(True)
            ra = first.wait_for(lambda r: r.output and r.meas_voltage == 3, timeout=15)
            rb = second.wait_for(lambda r: r.output and r.meas_voltage == 9, timeout=15)
            assert (ra.meas_current, rb.meas_current) == (0.3, 0.9)
            # Each stream goes on with its own supply's readings only.
            for _ in range(2):
                assert first.wait_for(lambda r: True, timeout=15).set_voltage == 3
                assert second.wait_for(lambda r: True, timeout=15).set_voltage == 9
            polled = [s.events("polling")[0].fields["port"] for s in (first, second)]
            if usb:
                assert polled == [f"USB 0483:5740 {a.port}", f"USB 0483:5740 {b.port}"]
            else:
                assert polled == [a.port, b.port]
    assert (first.returncode, second.returncode) == (0, 0)


def readme_example():
    text = (REPO / "README.md").read_text()
    found = re.search(r"<!-- python example -->\n\n```python\n(.*?)```", text, re.S)
    assert found, "README has no Python example"
    return found.group(1)


def test_readme_example_runs():
    # As the README says to run it: from the checkout, against psuctl's own simulator.
    code = readme_example()
    assert len(code.strip().splitlines()) <= 10
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"))
    done = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(r"5 V, 0\.5 A, CC\n", done.stdout), done.stdout + done.stderr


# A client that starts psuctl on its built-in simulator, says so once a reading came, and waits
# to be ended.
_CLIENT = """
import sys, time
sys.path.insert(0, sys.argv[1])
from mydmm import Supply
psu = Supply()
psu.wait_for(lambda r: True, timeout=20)
print("polling", flush=True)
time.sleep(120)
"""


def _children(pid):
    """Process ids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def _running(pid):
    """Whether `pid` exists and is not a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGKILL])
def test_psuctl_and_its_simulator_end_with_the_client(signal_number):
    client = subprocess.Popen(
        [sys.executable, "-c", _CLIENT, str(REPO / "python")], stdout=subprocess.PIPE, text=True
    )
    try:
        assert client.stdout.readline().strip() == "polling"
        # psuctl, the simulator it runs and the psuctl that polls under it.
        family = _children(client.pid)
        for generation in range(2):
            family += _children(family[-1])
        assert len(family) == 3, family
        client.send_signal(signal_number)
        client.wait(timeout=10)
        deadline = time.monotonic() + 15
        while any(_running(pid) for pid in family) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not [pid for pid in family if _running(pid)]
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()


def test_simulators_pick_names_of_their_own():
    with Simulator(load=10) as a, Simulator(load=10) as b:
        assert a.port != b.port
        assert re.fullmatch(r"ttyACM\d+", a.port) and re.fullmatch(r"ttyACM\d+", b.port)
        for sim in (a, b):
            with Supply(usb=sim.port, env=sim.env, args=["--cycles", "1"]) as psu:
                assert [r.cycle for r in psu.readings(timeout=15)] == [1]
            assert psu.returncode == 0
