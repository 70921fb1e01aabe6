"""The port's state as the served faces tell it, true from the first moment: open once the open
succeeds, SILENT for an instrument that never answers, and no value served as current while the
port is gone."""

import urllib.request

from conftest import Served, ask, psuctl, wait_until

NOT_A_NUMBER = "9.91E37"


def link_of(served):
    return ask(served.scpi, "FETC?").split(",")[1]


def metrics(served):
    with urllib.request.urlopen(f"http://127.0.0.1:{served.metrics}/metrics", timeout=5) as r:
        return r.read().decode()


def samples(page, family):
    """The sample lines of one metric family, whatever their labels."""
    return [line for line in page.splitlines()
            if line.startswith(family + " ") or line.startswith(family + "{")]


def test_silent_instrument_is_silent_not_gone(tmp_session):
    served = Served("silent", tmp_session, psuctl(), sim_args=["--silent"],
                    wait_reading=False)
    try:
        # Served once the port is open: open from the first answer on, not gone.
        wait_until(lambda: served.alive() and link_of(served), 40, "the server to answer")
        assert link_of(served) in ("ANSWERING", "SILENT")
        assert samples(metrics(served), "psu_port_open") == ["psu_port_open 1"]
        wait_until(lambda: link_of(served) == "SILENT", 30, "the link to be silent")
        assert ask(served.scpi, "MEAS:VOLT?") == NOT_A_NUMBER
        assert samples(metrics(served), "psu_port_open") == ["psu_port_open 1"]
    finally:
        served.stop()


def test_no_value_is_current_while_the_port_is_gone(tmp_session):
    served = Served("outage", tmp_session, psuctl("--reconnect"),
                    sim_args=["--vanish-after", "4000", "--return-after", "6000"])
    try:
        assert ask(served.scpi, "MEAS:VOLT?") != NOT_A_NUMBER
        assert samples(metrics(served), "psu_voltage_volts")
        wait_until(lambda: link_of(served) == "PORT_GONE", 20, "the port to go")
        # The values read before the port went are not served as current.
        assert ask(served.scpi, "MEAS:VOLT?") == NOT_A_NUMBER
        assert ask(served.scpi, "VOLT?") == NOT_A_NUMBER
        page = metrics(served)
        assert samples(page, "psu_port_open") == ["psu_port_open 0"]
        assert not samples(page, "psu_voltage_volts"), page
        assert not samples(page, "psu_voltage_setpoint_volts"), page
        # Back: values again once they are read on the new connection.
        wait_until(lambda: ask(served.scpi, "MEAS:VOLT?") != NOT_A_NUMBER, 30,
                   "a value read after the return")
        assert link_of(served) == "ANSWERING"
    finally:
        served.stop()
