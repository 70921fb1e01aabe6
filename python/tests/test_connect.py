"""Supply.connect: the Python client against the SCPI server of a running psuctl on psu-sim,
with the API of a Supply it starts itself. The simulators pick port names of their own."""

import threading

import pytest

from conftest import free_port, received, serving, wait_until
from mydmm import CommandRefused, Simulator, Supply, SupplyClosed, SupplyError


@pytest.fixture
def served(tmp_path):
    with Simulator(load=10, transcript=tmp_path / "transcript.log") as sim, serving(
        sim, "--limit-voltage", "15"
    ) as port:
        yield port, sim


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
        # The simulated supply's own slots, from its identity.
        with pytest.raises(CommandRefused) as refused:
            psu.save(9)
        assert "save 9 is outside the supply's slots 1 to 5" in refused.value.reason
        psu.ovp(True, level=13)
        assert psu.wait_for(lambda r: r.ovp, timeout=15).ovp_level == 13
        assert [e.name for e in psu.events()].count("command_refused") == 3
    # Closing switched the output off and left the host running.
    with Supply.connect(f"127.0.0.1:{port}") as again:
        assert again.wait_for(lambda r: r.output is False, timeout=15).set_voltage == 12


def test_connect_to_nothing_says_so():
    with pytest.raises(SupplyClosed):
        Supply.connect(f"127.0.0.1:{free_port()}", timeout=2)


IDENTITY = "KV,SIMPSU-1,SIM000001,V2.1"


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """psuctl serving a simulator of a name of its own, with a 15 V limit; for tests that leave
    the supply in any state."""
    transcript = tmp_path_factory.mktemp("shared") / "transcript.log"
    with Simulator(load=10, transcript=transcript) as sim, serving(
        sim, "--limit-voltage", "15"
    ) as port:
        yield port, transcript


def test_each_setting_is_told_its_own_outcome(shared):
    port, transcript = shared
    before = len(received(transcript))
    with Supply.connect(f"127.0.0.1:{port}") as psu:
        # Above the limit, not waited for: its refusal is its own, not the next setting's.
        psu.set_voltage(25, wait=False)
        written = psu.set_voltage(4)
        assert written.name == "command_written" and written.fields["command"] == "voltage 4.0"
        [refused] = psu.events("command_refused")
        assert (refused.fields["line"], refused.fields["text"]) == (1, "voltage 25.0")
        assert "25" in refused.fields["reason"]
        # And the other way round: the refusal raised is the one of the setting waited for.
        psu.set_voltage(3, wait=False)
        with pytest.raises(CommandRefused) as raised:
            psu.set_voltage(20)
        assert (raised.value.line, raised.value.text) == (4, "voltage 20.0")
        assert "20" in raised.value.reason and "25" not in raised.value.reason
        assert [e.fields["command"] for e in psu.events("command_written")] == [
            "voltage 4.0", "voltage 3.0"]
    wait_until(lambda: len(received(transcript)) >= before + 2, 10, "the settings")
    assert received(transcript)[before:] == ["VOLTage 4", "VOLTage 3"]


def test_replies_stay_in_step(shared):
    port, _ = shared
    with Supply.connect(f"127.0.0.1:{port}") as psu:
        psu.set_voltage(6)
        psu.set_current(0.75)
        psu.wait_for(lambda r: (r.set_voltage, r.set_current) == (6, 0.75), timeout=15)
        assert psu.query("VOLT?;CURR?") == "6;0.75"
        # A second unit would have its own reply, read by the next call in place of its own.
        with pytest.raises(CommandRefused, match="more than one unit"):
            psu.send("voltage 5;*IDN?")
        assert psu.query("VOLT?") == "6"
        # A header the server does not know has no reply of its own: its error is raised, and
        # nothing is left for the next query to take.
        with pytest.raises(SupplyError, match="-113"):
            psu.query("FOO?")
        with pytest.raises(SupplyError, match="-113"):
            psu.query("VOLT?;FOO?")
        assert psu.query("*IDN?") == IDENTITY
        # A reply that comes after its query timed out is not taken by the next one: the query
        # waits behind the setting, which takes at least the driver's pacing of 100 ms.
        psu.set_voltage(5, wait=False)
        psu.timeout = 0.01
        with pytest.raises(TimeoutError):
            psu.query("VOLT?")
        psu.timeout = 10
        assert psu.query("CURR?") == "0.75"
        assert psu.query("*IDN?") == IDENTITY
        assert psu.events("command_written")[-1].fields["command"] == "voltage 5.0"


def test_close_tells_the_settings_sent_without_waiting(shared):
    port, transcript = shared
    before = len(received(transcript))
    with Supply.connect(f"127.0.0.1:{port}") as psu:
        for volts in (2, 2.5, 25, 3):
            psu.set_voltage(volts, wait=False)
    assert [e.fields["command"] for e in psu.events("command_written")] == [
        "voltage 2.0", "voltage 2.5", "voltage 3.0"]
    assert [e.fields["text"] for e in psu.events("command_refused")] == ["voltage 25.0"]
    wait_until(lambda: len(received(transcript)) >= before + 3, 10, "the settings")
    assert received(transcript)[before:] == ["VOLTage 2", "VOLTage 2.5", "VOLTage 3"]


def test_a_lost_host_is_no_switch_off():
    with Simulator(load=10) as sim:
        with serving(sim) as port:
            psu = Supply.connect(f"127.0.0.1:{port}", off_on_exit=True)
            psu.output(True)
        # The host has ended: neither the readings nor the close pass for an end as asked.
        with pytest.raises(SupplyClosed):
            list(psu.readings(timeout=10))
        with pytest.raises(SupplyError, match="not switched off"):
            psu.close()
        assert psu.close() == 0


def test_readings_and_settings_from_two_threads(shared):
    port, _ = shared
    with Supply.connect(f"127.0.0.1:{port}") as psu:
        seen, failures = [], []

        def read():
            try:
                for reading in psu.readings(timeout=15):
                    seen.append(reading)
                    if len(seen) == 4:
                        return
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(e)

        reader = threading.Thread(target=read)
        reader.start()
        # Each exchange is whole: the reader's FETCh? replies never reach a setter, nor the
        # other way round.
        written = [psu.set_voltage(volts).fields["command"] for volts in (2, 2.5, 3, 3.5)]
        reader.join(30)
        assert failures == [] and len(seen) == 4
        assert written == ["voltage 2.0", "voltage 2.5", "voltage 3.0", "voltage 3.5"]
        assert psu.wait_for(lambda r: r.set_voltage == 3.5, timeout=15).set_voltage == 3.5
