"""The served supply through clients nobody here wrote: PyVISA (pyvisa-py) over raw SCPI
sockets, and a Prometheus server scraping /metrics, against psuctl and the panel on psu-sim at
the same time; and clients that misbehave.

The simulator starts at 5.00 V, 1.000 A, output off, OVP 32.00 V and OCP 5.200 A disarmed;
here with a 10 ohm load. psuctl and the panel run with a voltage limit of 20 V."""

import json
import os
import re
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import pytest
import pyvisa

from conftest import PSUPANEL, Served, ask, free_port, psuctl, wait_until

NAN = "9.91E37"
IDENTITY = "KV,SIMPSU-1,SIM000001,V2.1"


@pytest.fixture(scope="module")
def rm():
    manager = pyvisa.ResourceManager("@py")
    yield manager
    manager.close()


def instrument(rm, served):
    inst = rm.open_resource(f"TCPIP::127.0.0.1::{served.scpi}::SOCKET",
                            read_termination="\n", write_termination="\n", timeout=10000)
    return inst


def next_reading(inst):
    """Waits for a reading published after now, so that settings written before show."""
    # The first new one may come from a cycle that had asked before the settings went out.
    for _ in range(2):
        before = inst.query("FETCh?").split(",")[0]
        wait_until(lambda: inst.query("FETCh?").split(",")[0] != before, 10, "a new reading")


@pytest.fixture(params=["psuctl", "panel"])
def served(request):
    return request.getfixturevalue("served_" + request.param)


def test_identity_and_every_query(rm, served):
    inst = instrument(rm, served)
    try:
        # The instrument's whole identity, as it answered.
        assert inst.query("*IDN?") == IDENTITY
        expected = {
            "VOLTage?": 5, "CURRent?": 1, "MEASure:VOLTage?": 0, "MEASure:CURRent?": 0,
            "MEASure:POWEr?": 0, "OVP:VALUE?": 32, "OCP:VALUE?": 5.2,
        }
        for query, value in expected.items():
            short = ":".join("".join(c for c in part if not c.islower())
                             for part in query.split(":"))
            for form in (query, short, query.lower(), ":" + short.lower()):
                assert float(inst.query(form)) == value, form
        # Constant voltage while off, nothing armed.
        assert inst.query("SYSTem:STATus?") == "01"
        assert inst.query("syst:stat?") == "01"
        # Several queries in one line: one reply line, joined by ';'.
        assert inst.query("VOLT?;CURR?;OUTP?") == "5;1;0"
        fields = inst.query("FETCh?").split(",")
        assert len(fields) == 13
        assert fields[0].startswith('"20') and fields[1] == "ANSWERING"
        assert [float(f) for f in fields[2:9]] == [5, 1, 0, 0, 0, 32, 5.2]
        assert fields[9:] == ["CV", "0", "0", "0"]
        assert inst.query("SYSTem:ERRor?") == '0,"No error"'
    finally:
        inst.close()


def test_settings_reach_the_supply_and_read_back(rm, served):
    inst = instrument(rm, served)
    try:
        inst.write("CURR 0.5")
        inst.write("VOLTage 12")
        inst.write("outp on")
        assert inst.query("*OPC?") == "1"
        # Written once *OPC? answers (the simulator logs them as it reads them).
        wait_until(lambda: served.received()[-3:] == ["CURRent 0.5", "VOLTage 12", "OUTPut ON"],
                   2, "the settings in the transcript")
        next_reading(inst)
        # 12 V into 10 ohms wants 1.2 A; the 0.5 A limit holds it at 5 V (CC).
        assert inst.query("VOLT?;CURR?;OUTP?") == "12;0.5;1"
        assert [float(v) for v in inst.query("MEAS:VOLT?;MEAS:CURR?;MEAS:POWE?").split(";")] \
            == [5, 0.5, 2.5]
        assert inst.query("SYST:STAT?") == "02"
        inst.write("OVP:SET 13;OVP:STAT ON;OUTP OFF;VOLT 5;CURR 1")
        assert inst.query("*OPC?") == "1"
        next_reading(inst)
        assert inst.query("OVP:VALUE?;OVP:STATus?;OUTP?") == "13;1;0"
        inst.write("OVP:STAT OFF;OVP:SET 20")
        assert inst.query("*OPC?") == "1"
        assert inst.query("SYST:ERR?") == '0,"No error"'
    finally:
        inst.close()


def test_refused_setting_is_in_the_error_queue(rm, served):
    inst = instrument(rm, served)
    try:
        before = served.received()
        inst.write("VOLT 25")  # above the host's limit of 20 V
        inst.write("OVP:SETting 21")
        inst.write("FOO:BAR 1")
        inst.write("VOLT abc")
        inst.write("*RST")
        # Past the simulated supply's own ranges, which its identity names.
        inst.write("VOLT 999")
        inst.write("*SAV 9")
        errors = [inst.query("SYSTem:ERRor?") for _ in range(8)]
        assert errors[0].startswith('-222,"Data out of range;')
        assert "20 V" in errors[0]
        assert errors[1].startswith('-222,"Data out of range;')
        assert errors[2] == '-113,"Undefined header"'
        assert errors[3] == '-104,"Data type error"'
        assert errors[4].startswith('-203,"Command protected')
        assert errors[5] == ('-222,"Data out of range;'
                             'voltage 999 V is above the supply\'s 30 V range"')
        assert errors[6] == '-222,"Data out of range;save 9 is outside the supply\'s slots 1 to 5"'
        assert errors[7] == '0,"No error"'
        assert served.received() == before
        # The queue holds 16; the last place tells of the rest.
        for _ in range(20):
            inst.write("NOPE")
        assert inst.query("SYST:ERR:COUN?") == "16"
        errors = [inst.query("SYST:ERR?") for _ in range(17)]
        assert errors[:15] == ['-113,"Undefined header"'] * 15
        assert errors[15:] == ['-350,"Queue overflow"', '0,"No error"']
        inst.write("NOPE;*CLS")
        assert inst.query("SYST:ERR?") == '0,"No error"'
    finally:
        inst.close()


def test_clients_at_once_each_with_its_own_errors(rm, served):
    clients = [instrument(rm, served) for _ in range(8)]
    failures = []

    def work(i, inst):
        try:
            if i % 2 == 0:
                inst.write("VOLT 99")
            for _ in range(20):
                if float(inst.query("VOLT?")) != 5 or inst.query("OCP:VALUE?") != "5.2":
                    failures.append(f"client {i}: wrong reply")
            error = inst.query("SYST:ERR?")
            if (i % 2 == 0) != error.startswith("-222"):
                failures.append(f"client {i}: {error}")
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(f"client {i}: {e!r}")

    threads = [threading.Thread(target=work, args=(i, c)) for i, c in enumerate(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for c in clients:
        c.close()
    assert failures == []


def test_read_only_server_and_values_never_sent(rm, served_unreported):
    inst = instrument(rm, served_unreported)
    try:
        inst.write("VOLT 3")
        assert inst.query("SYST:ERR?").startswith('-203,"Command protected')
        assert "VOLTage 3" not in served_unreported.received()
        # The status word never reads: the output state and the mode were never sent.
        assert inst.query("OUTP?") == NAN
        assert inst.query("SYST:STAT?") == NAN
        assert float(inst.query("VOLT?")) == 5
        assert inst.query("FETC?").split(",")[9:] == [NAN] * 4
    finally:
        inst.close()


def promql(base, query):
    url = f"{base}/api/v1/query?" + urllib.parse.urlencode({"query": query})
    with urllib.request.urlopen(url, timeout=5) as response:
        body = json.load(response)
    assert body["status"] == "success"
    return {r["metric"].get("job", ""): float(r["value"][1]) for r in body["data"]["result"]}


def test_prometheus_reads_both_hosts_at_once(rm, prometheus, served_psuctl, served_panel,
                                             served_unreported):
    # Every target is up once the first scrapes are in.
    wait_until(lambda: len(promql(prometheus, "up == 1")) == 3, 60, "three targets up")
    for served in (served_psuctl, served_panel):
        inst = instrument(rm, served)
        try:
            inst.write("VOLT 7.5;OUTP ON")
            assert inst.query("*OPC?") == "1"
            next_reading(inst)
            # 7.5 V into 10 ohms: 0.75 A, 5.625 W, in constant voltage.
            assert inst.query("VOLT?;MEAS:VOLT?;MEAS:CURR?") == "7.5;7.5;0.75"
        finally:
            inst.close()
    expected = {
        "psu_voltage_setpoint_volts": 7.5,
        "psu_voltage_volts": 7.5,
        "psu_current_limit_amperes": 1,
        "psu_current_amperes": 0.75,
        "psu_power_watts": 5.625,
        "psu_ovp_level_volts": 20,
        "psu_ocp_level_amperes": 5.2,
        "psu_output_on": 1,
        'psu_protection_armed{kind="ovp"}': 0,
        "psu_constant_voltage": 1,
        "psu_link_answering": 1,
    }
    # The simulator gives power with two decimals.
    close = lambda a, b: a is not None and abs(a - b) <= 0.005 + 1e-9  # noqa: E731
    for query, value in expected.items():
        wait_until(lambda: all(close(promql(prometheus, query).get(job), value)
                               for job in ("psuctl", "panel")), 20, query)
    for job in ("psuctl", "panel"):
        # Counted from the start, clean as the line is.
        assert promql(prometheus, "psu_resyncs_total")[job] >= 0
        assert promql(prometheus, "psu_lines_dropped_total")[job] >= 0
        assert promql(prometheus, 'psu_queries_total{result="late"}')[job] >= 0
        assert promql(prometheus, 'psu_queries_total{result="answered"}')[job] > 0
        assert promql(prometheus, 'psu_commands_total{result="written"}')[job] >= 2
        stamp = promql(prometheus, "psu_reading_timestamp_seconds")[job]
        assert abs(stamp - time.time()) < 30
    # A status word that never reads puts the replies in doubt each cycle: each is brought
    # back in step.
    assert promql(prometheus, "psu_resyncs_total")["unreported"] > 0
    assert promql(prometheus, 'psu_queries_total{result="unreadable"}')["unreported"] > 0
    # A value the instrument has not sent is absent, not 0; what it sent is there.
    assert "unreported" not in promql(prometheus, "psu_output_on")
    assert "unreported" not in promql(prometheus, "psu_constant_voltage")
    assert promql(prometheus, "psu_voltage_setpoint_volts")["unreported"] == 5
    for served in (served_psuctl, served_panel):
        inst = instrument(rm, served)
        inst.write("OUTP OFF;VOLT 5")
        assert inst.query("*OPC?") == "1"
        next_reading(inst)
        inst.close()


def test_metrics_pass_promtool(served_psuctl, served_panel, served_unreported):
    for served in (served_psuctl, served_panel, served_unreported):
        url = f"http://127.0.0.1:{served.metrics}/metrics"
        with urllib.request.urlopen(url, timeout=5) as response:
            page = response.read()
        assert b"\npsu_resyncs_total " in page, page.decode()
        # promtool's linter: names, types, help texts and units as Prometheus wants them.
        check = subprocess.run(["promtool", "check", "metrics"], input=page,
                               capture_output=True, timeout=30)
        assert check.returncode == 0 and not check.stdout.strip() and not check.stderr.strip(), \
            (check.stdout + check.stderr).decode()


def raw(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def readings_published(served):
    url = f"http://127.0.0.1:{served.metrics}/metrics"
    with urllib.request.urlopen(url, timeout=5) as response:
        page = response.read().decode()
    return float(re.search(r"^psu_readings_total (\S+)$", page, re.M).group(1))


def test_hostile_clients_hold_up_nobody(served_psuctl):
    port = served_psuctl.scpi
    before = readings_published(served_psuctl)
    started = time.monotonic()
    # Asks and never reads: dropped once its replies pile up.
    deaf = raw(port)
    deaf.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    # A line of 1 MiB without its line feed, then more.
    long_line = raw(port)
    # Binary, then drops mid-line.
    binary = raw(port)
    binary.sendall(bytes(range(256)) * 16 + b"VOLT 3")
    binary.close()
    sent_long = 0
    chunk = b"x" * 65536
    dropped = False
    while time.monotonic() - started < 30 and not (dropped and time.monotonic() - started > 4):
        if not dropped:
            try:
                deaf.sendall(b"*IDN?;VOLT?;CURR?;FETC?\n" * 2000)
            except OSError:
                dropped = True
        if sent_long < 1 << 20:
            long_line.sendall(chunk)
            sent_long += len(chunk)
        # Another client is answered all the while.
        assert float(ask(port, "VOLT?")) == 5
        dropped = dropped or "dropped 127.0.0.1" in served_psuctl.log_text()
    assert dropped, served_psuctl.log_text()
    assert "more than" in served_psuctl.log_text()
    deaf.close()
    # Polling went on at its pace (a cycle about every second) through all of it.
    assert readings_published(served_psuctl) - before >= 3
    # The long line is skipped whole and reported once; what follows its end counts.
    long_line.sendall(b"\nSYST:ERR?;SYST:ERR?\n")
    reply = b""
    while not reply.endswith(b"\n"):
        reply += long_line.recv(4096)
    assert reply.decode().strip() == '-363,"Input buffer overrun";0,"No error"'
    long_line.close()
    # The binary client's half line set nothing.
    assert "VOLTage 3" not in served_psuctl.received()
    served_psuctl.alive()


def test_forty_clients_at_once(served_psuctl):
    clients = [raw(served_psuctl.scpi) for _ in range(40)]
    for c in clients:
        c.sendall(b"*IDN?\n")
    for c in clients:
        reply = b""
        while not reply.endswith(b"\n"):
            reply += c.recv(4096)
        assert IDENTITY.endswith(reply.decode().strip())
    for c in clients:
        c.close()


@pytest.mark.parametrize("client", [
    ["socat", "-", "TCP:127.0.0.1:{port}"],
    ["nc", "-N", "127.0.0.1", "{port}"],
])
def test_quick_clients_get_every_reply(served_psuctl, client):
    # The input ends (a half-close) right after the lines: the replies still come, then the end.
    command = [part.format(port=served_psuctl.scpi) for part in client]
    done = subprocess.run(command, input=b"*IDN?\nMEAS:VOLT?;CURR?\nSYST:ERR?\n",
                          capture_output=True, timeout=20)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().splitlines() == [IDENTITY, "0;0", '0,"No error"']


def test_half_close_leaves_every_setting_on_the_wire(served_psuctl):
    values = [f"3.{i:02d}" for i in range(12)]
    with raw(served_psuctl.scpi) as s:
        s.sendall("".join(f"VOLT {v}\n" for v in values).encode())
        s.shutdown(socket.SHUT_WR)
        # The server closes once it has run them all.
        assert s.recv(100) == b""
    wanted = [f"VOLTage {v}".rstrip("0").rstrip(".") for v in values]
    wait_until(lambda: all(w in served_psuctl.received() for w in wanted), 20, "all 12 written")
    sent = [line for line in served_psuctl.received() if line in wanted]
    assert sent[-12:] == wanted
    with raw(served_psuctl.scpi) as s:
        s.sendall(b"VOLT 5;*OPC?\n")
        assert s.recv(100) == b"1\n"


def test_lines_of_a_client_that_has_gone_are_not_run(served_psuctl):
    before = len(served_psuctl.received())
    with raw(served_psuctl.scpi) as s:
        s.sendall(b"".join(b"VOLT 4.%02d\n" % (i % 100) for i in range(30000)))
    # The close is found out at once; what was left is counted and logged, not run.
    wait_until(lambda: "had gone: dropped" in served_psuctl.log_text(), 20, "the drop logged")
    time.sleep(1.5)
    settled = len(served_psuctl.received())
    time.sleep(3)
    assert len(served_psuctl.received()) == settled
    assert settled - before <= 12
    # Another client's setting goes right after.
    assert ask(served_psuctl.scpi, "VOLT 5;*OPC?") == "1"


def test_compound_header_keeps_its_node(rm, served_psuctl):
    inst = instrument(rm, served_psuctl)
    try:
        assert inst.query("MEAS:VOLT?;CURR?") == inst.query("MEAS:VOLT?;MEAS:CURR?")
        # Back at the root: the set current, then the set voltage twice.
        assert inst.query("MEAS:CURR?;:CURR?") == "0;1"
        _, first, again = inst.query("OVP:SET?;:VOLT?;VOLT?").split(";")
        assert first == again
    finally:
        inst.close()


@pytest.fixture
def panel_under_simulator(tmp_path):
    """The panel as scripts/panel.sh starts it: it starts the simulator, which starts a second
    panel holding the port; that one must serve."""
    if not PSUPANEL:
        pytest.skip("the panel is not built")
    scpi, metrics = free_port(), free_port()
    settings = tmp_path / "panel.ini"
    settings.write_text("[limits]\nvoltage=20\n")
    log = open(tmp_path / "panel.log", "wb")
    proc = subprocess.Popen(
        ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", PSUPANEL, "--connect", "simulator",
         "--sim-arg=--load=5", "--settings", str(settings), "--serve", f"127.0.0.1:{scpi}",
         "--metrics", f"127.0.0.1:{metrics}"],
        stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
    try:
        yield scpi, metrics
    finally:
        os.killpg(proc.pid, 15)
        proc.wait(timeout=20)
        log.close()


def test_panel_under_the_simulator_serves_its_supply(panel_under_simulator):
    scpi, metrics = panel_under_simulator
    wait_until(lambda: ask(scpi, "*IDN?") == IDENTITY, 40, "the identity")
    # Once the window polls (a setting sent before its first reading can be overtaken by the
    # window's own).
    first = wait_until(lambda: ask(scpi, "FETC?").split(",")[0].strip('"'), 20, "a reading")
    wait_until(lambda: ask(scpi, "FETC?").split(",")[0].strip('"') != first, 20, "a second")
    assert ask(scpi, "VOLT 2;*OPC?") == "1"
    url = f"http://127.0.0.1:{metrics}/metrics"
    wait_until(lambda: b"\npsu_port_open 1\n" in urllib.request.urlopen(url, timeout=5).read(),
               20, "the port open in the metrics")
    wait_until(lambda: ask(scpi, "VOLT?") == "2", 20,
               f"the setting read back, not {ask(scpi, 'FETC?')}")


def test_prometheus_scrapes_across_a_port_loss(tmp_session):
    served = Served("vanishing", tmp_session, psuctl("--reconnect"),
                    sim_args=["--vanish-after", "8000", "--return-after", "5000"])
    port = free_port()
    config = tmp_session / "prometheus-loss.yml"
    config.write_text("global:\n  scrape_interval: 500ms\n  scrape_timeout: 500ms\n"
                      "scrape_configs:\n  - job_name: loss\n    static_configs:\n"
                      f"      - targets: ['127.0.0.1:{served.metrics}']\n")
    log = open(tmp_session / "prometheus-loss.log", "wb")
    proc = subprocess.Popen(["prometheus", f"--config.file={config}",
                             f"--storage.tsdb.path={tmp_session / 'tsdb-loss'}",
                             f"--web.listen-address=127.0.0.1:{port}"],
                            stdout=log, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    try:
        wait_until(lambda: promql(base, "psu_port_open").get("loss") == 1, 60, "the port open")
        wait_until(lambda: promql(base, "psu_port_open").get("loss") == 0, 30, "the port lost")
        wait_until(lambda: promql(base, "psu_port_open").get("loss") == 1, 30, "the port back")
        # Every scrape through the loss was answered.
        failed = promql(base, "count_over_time(up[1m]) - sum_over_time(up[1m])")
        assert failed.get("loss") == 0
    finally:
        proc.terminate()
        proc.wait(timeout=20)
        log.close()
        served.stop()


def test_summary_counts_the_network_refusals(tmp_session):
    served = Served("summary", tmp_session, psuctl("--limit-voltage", "20"))
    try:
        # Above the limit: refused by the host before its queue.
        assert ask(served.scpi, "VOLT 25;SYST:ERR?").startswith("-222,")
        with raw(served.scpi) as s:
            s.sendall(b"VOLT 4\n" * 400)
        wait_until(lambda: "had gone: dropped" in served.log_text(), 20, "the drop logged")
    finally:
        served.stop()
    found = re.search(r"network settings refused: (\d+), lines of clients gone dropped: (\d+)",
                      served.log_text())
    assert found, served.log_text()[-2000:]
    assert int(found.group(1)) == 1
    assert int(found.group(2)) > 0


def test_switch_off_by_the_supply_is_logged(rm, served):
    """A protection that switches the output off is a line of the server's log, told apart from
    a switch-off by a client."""
    line = "serve: output switched off by the supply: OVP armed at 3 V, set 4 V"
    inst = instrument(rm, served)
    try:
        # 2 V into 10 ohms under an over-voltage protection at 3 V; switched off by a client.
        inst.write("OVP:SET 3;OVP:STAT ON;VOLT 2;CURR 1;OUTP ON")
        assert inst.query("*OPC?") == "1"
        next_reading(inst)
        inst.write("OUTP OFF")
        assert inst.query("*OPC?") == "1"
        next_reading(inst)
        assert inst.query("OUTP?") == "0"
        assert "switched off by the supply" not in served.log_text()
        # Then by the supply, at 4 V.
        inst.write("OUTP ON")
        assert inst.query("*OPC?") == "1"
        next_reading(inst)
        inst.write("VOLT 4")
        assert inst.query("*OPC?") == "1"
        wait_until(lambda: line in served.log_text(), 15, "the switch-off in the log")
        assert inst.query("OUTP?") == "0"
        assert served.log_text().count(line) == 1
    finally:
        inst.write("OVP:STAT OFF;OVP:SET 20;VOLT 5")
        inst.query("*OPC?")
        inst.close()
