"""What the setters and send() refuse, before anything reaches the supply, in both clients: the
one that starts psuctl and the one that talks to psuctl --serve. Each refusal is followed by a
setting that must be the very next thing the simulator receives.

The simulators pick port names of their own, so these run beside any other test."""

import math

import pytest

from conftest import received, serving, wait_until
from mydmm import CommandRefused, Simulator, Supply

NAN = math.nan
INF = math.inf


@pytest.fixture(scope="module", params=["started", "served"])
def client(request, tmp_path_factory):
    transcript = tmp_path_factory.mktemp(request.param) / "transcript.log"
    with Simulator(load=10, transcript=transcript) as sim:
        if request.param == "started":
            with Supply(usb=sim.port, env=sim.env) as psu:
                yield psu, transcript
        else:
            with serving(sim) as port, Supply.connect(f"127.0.0.1:{port}") as psu:
                yield psu, transcript


REFUSED = [
    # A non-empty string is a true value: "off" switched the output on.
    pytest.param(lambda p: p.output("off"), TypeError, id="output('off')"),
    pytest.param(lambda p: p.output(1), TypeError, id="output(1)"),
    # The level must not go out when the state is refused.
    pytest.param(lambda p: p.ovp("off", level=13), TypeError, id="ovp('off', level=13)"),
    pytest.param(lambda p: p.ocp(True, level=NAN), ValueError, id="ocp(True, level=nan)"),
    # True is 1: it sent VOLTage 1.
    pytest.param(lambda p: p.set_voltage(True), TypeError, id="set_voltage(True)"),
    pytest.param(lambda p: p.set_current("0.5"), TypeError, id="set_current('0.5')"),
    pytest.param(lambda p: p.set_voltage(NAN), ValueError, id="set_voltage(nan)"),
    pytest.param(lambda p: p.set_current(-INF), ValueError, id="set_current(-inf)"),
    pytest.param(lambda p: p.set_voltage(10**400), ValueError, id="set_voltage(10**400)"),
    # int(1.9) is 1: it saved slot 1.
    pytest.param(lambda p: p.save(1.9), TypeError, id="save(1.9)"),
    pytest.param(lambda p: p.recall(True), TypeError, id="recall(True)"),
    pytest.param(lambda p: p.set_voltage(3, wait="no"), TypeError, id="wait='no'"),
    # Lines that are not one setting; the served client read the second unit's reply for
    # every later call.
    pytest.param(lambda p: p.send("voltage 5;*IDN?"), CommandRefused, id="voltage 5;*IDN?"),
    pytest.param(lambda p: p.send("current 1;current 2"), CommandRefused, id="two settings"),
    pytest.param(lambda p: p.send("save 1.9"), CommandRefused, id="save 1.9"),
    pytest.param(lambda p: p.send("output yes"), CommandRefused, id="output yes"),
    pytest.param(lambda p: p.send("voltage \uff15"), CommandRefused, id="fullwidth digit"),
]


@pytest.mark.parametrize("call, error", REFUSED)
def test_refused_before_anything_is_sent(client, call, error):
    psu, transcript = client
    before = len(received(transcript))
    with pytest.raises(error):
        call(psu)
    psu.set_voltage(1.5)
    wait_until(lambda: len(received(transcript)) > before, 10, "the setting after the refusal")
    assert received(transcript)[before:] == ["VOLTage 1.5"]


def test_accepted_forms(client):
    psu, transcript = client
    before = len(received(transcript))
    # Ints and floats for numbers, an int for a slot, bools for states, words in send().
    psu.set_voltage(3)
    psu.set_current(0.25)
    psu.output(False)
    psu.ovp(False, level=14)
    psu.save(2)
    psu.send("ocp OFF")
    expected = ["VOLTage 3", "CURRent 0.25", "OUTPut OFF", "OVP:SETting 14", "OVP:STATus OFF",
                "*SAV 2", "OCP:STATus OFF"]
    wait_until(lambda: len(received(transcript)) >= before + len(expected), 10, "the settings")
    assert received(transcript)[before:] == expected
