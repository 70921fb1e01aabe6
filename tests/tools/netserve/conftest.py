"""Processes for the tests of the served supply: psu-sim on listed ports of their own, psuctl or
the panel serving SCPI and metrics, a Prometheus server scraping them."""

import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

PSUCTL = os.environ["MYDMM_PSUCTL"]
PSU_SIM = os.environ["MYDMM_PSU_SIM"]
PSUPANEL = os.environ.get("MYDMM_PSUPANEL", "")
USB_ID = os.environ["MYDMM_USB_ID"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def ask(port, line, timeout=5.0):
    """One line to a server and its reply line, over a plain socket."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(line.encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply.decode().strip()


class Served:
    """A host under psu-sim that serves SCPI on `scpi` and metrics on `metrics`."""

    def __init__(self, name, tmp, host_cmd, sim_args=(), xvfb=False, wait_reading=True):
        self.name = name
        self.scpi = free_port()
        self.metrics = free_port()
        self.transcript = tmp / f"{name}.transcript"
        self.log = tmp / f"{name}.log"
        serve = ["--serve", f"127.0.0.1:{self.scpi}", "--metrics", f"127.0.0.1:{self.metrics}"]
        # On a name no other run holds (QSerialPort's lock files live in the real /var/lock);
        # the host finds the one port of its test bed by the USB ids.
        cmd = [PSU_SIM, "--listed", "auto", "--usb", USB_ID, "--load", "10", "--quiet",
               "--transcript", str(self.transcript), *sim_args, "--exec", "--",
               *host_cmd, *serve]
        if xvfb:
            cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", *cmd]
        env = dict(os.environ, QT_QPA_PLATFORM="xcb" if xvfb else "offscreen")
        self._log = open(self.log, "wb")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=self._log, env=env,
                                     start_new_session=True)
        # Serving and polling: FETCh? has a time once the first reading is published. A host
        # that never gets there is stopped here: no fixture would stop it later.
        if wait_reading:
            try:
                wait_until(lambda: self.alive() and ask(self.scpi, "FETC?").split(",")[0] != '""',
                           40, f"{name} to serve a reading")
            except BaseException:
                self.stop()
                raise

    def alive(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.name} ended: {self.log.read_text()}")
        return True

    def log_text(self):
        return self.log.read_text(errors="replace")

    def received(self):
        """The settings the simulator received, in order."""
        lines = []
        for line in self.transcript.read_text(errors="replace").splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] == "RX" and not parts[2].endswith("?"):
                lines.append(parts[2])
        return lines

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 15)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait()
        self._log.close()
        # In the sanitizer build, a fault of the host shows in its log.
        text = self.log_text()
        assert "AddressSanitizer" not in text and "runtime error:" not in text, text[-4000:]


def psuctl(*extra):
    return [PSUCTL, "--usb", *extra]


def panel(settings):
    return [PSUPANEL, "--connect", "usb", "--settings", str(settings)]


@pytest.fixture(scope="session")
def tmp_session(tmp_path_factory):
    return tmp_path_factory.mktemp("served")


@pytest.fixture(scope="session")
def served_psuctl(tmp_session):
    s = Served("psuctl", tmp_session, psuctl("--limit-voltage", "20"))
    yield s
    s.stop()


@pytest.fixture(scope="session")
def served_panel(tmp_session):
    if not PSUPANEL:
        pytest.skip("the panel is not built")
    settings = tmp_session / "panel.ini"
    settings.write_text("[limits]\nvoltage=20\n")
    s = Served("panel", tmp_session, panel(settings), xvfb=True)
    yield s
    s.stop()


@pytest.fixture(scope="session")
def served_unreported(tmp_session):
    """psuctl on a supply whose status word never reads, read-only: the output state is never
    known."""
    s = Served("unreported", tmp_session, psuctl("--serve-read-only"),
               sim_args=["--bad-status-every", "1"])
    yield s
    s.stop()


@pytest.fixture(scope="session")
def prometheus(tmp_session, served_psuctl, served_panel, served_unreported):
    port = free_port()
    config = tmp_session / "prometheus.yml"
    jobs = [("psuctl", served_psuctl), ("panel", served_panel), ("unreported", served_unreported)]
    lines = ["global:", "  scrape_interval: 1s", "  scrape_timeout: 1s", "scrape_configs:"]
    for job, served in jobs:
        lines += [f"  - job_name: {job}", "    static_configs:",
                  f"      - targets: ['127.0.0.1:{served.metrics}']"]
    config.write_text("\n".join(lines) + "\n")
    log = open(tmp_session / "prometheus.log", "wb")
    proc = subprocess.Popen(["prometheus", f"--config.file={config}",
                             f"--storage.tsdb.path={tmp_session / 'tsdb'}",
                             f"--web.listen-address=127.0.0.1:{port}"],
                            stdout=log, stderr=subprocess.STDOUT)
    yield f"http://127.0.0.1:{port}"
    proc.terminate()
    proc.wait(timeout=20)
    log.close()
