"""Supply: one power supply, driven through a psuctl process."""

import collections
import json
import queue
import subprocess
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime
from typing import Optional

from .tools import end_process, find_tool


class SupplyError(Exception):
    """Something the supply or psuctl did not do."""


class SupplyClosed(SupplyError):
    """psuctl has ended; `code` is its exit code, `stderr` its last lines."""

    def __init__(self, message, code=None, stderr=""):
        super().__init__(message + (f"\n{stderr}" if stderr else ""))
        self.code = code
        self.stderr = stderr


class CommandRefused(SupplyError):
    """psuctl refused the line (syntax, range or safety limit); nothing was sent."""

    def __init__(self, line, text, reason):
        super().__init__(f"{text!r} refused: {reason}")
        self.line = line
        self.text = text
        self.reason = reason


class CommandNotDelivered(SupplyError):
    """The command was accepted but never reached the supply (the port went away)."""

    def __init__(self, line, text, reason):
        super().__init__(f"{text!r} not delivered: {reason}")
        self.line = line
        self.text = text
        self.reason = reason


class CommandNotRun(CommandNotDelivered):
    """The command was accepted, but the run ended (or the output was being switched off)
    before it went out."""

    def __init__(self, line, text, reason):
        SupplyError.__init__(self, f"{text!r} not run: {reason}")
        self.line = line
        self.text = text
        self.reason = reason


def _time(text):
    return datetime.fromisoformat(text) if text else None


@dataclass(frozen=True)
class Reading:
    """One poll cycle. A value the supply did not give in that cycle is None, and so are the
    mode and the states until the supply has reported them."""

    cycle: int
    time: datetime
    set_voltage: Optional[float]
    set_current: Optional[float]
    meas_voltage: Optional[float]
    meas_current: Optional[float]
    meas_power: Optional[float]
    ovp_level: Optional[float]
    ocp_level: Optional[float]
    mode: Optional[str]  # "CV", "CC" or None
    output: Optional[bool]
    ovp: Optional[bool]
    ocp: Optional[bool]
    link: Optional[dict]  # queries answered, unanswered, unreadable in the cycle

    @classmethod
    def from_json(cls, o):
        return cls(
            cycle=o["cycle"],
            time=_time(o["time"]),
            set_voltage=o["set_voltage"],
            set_current=o["set_current"],
            meas_voltage=o["meas_voltage"],
            meas_current=o["meas_current"],
            meas_power=o["meas_power"],
            ovp_level=o["ovp_level"],
            ocp_level=o["ocp_level"],
            mode=o["mode"],
            output=o["output"],
            ovp=o["ovp"],
            ocp=o["ocp"],
            link=o.get("link"),
        )


@dataclass(frozen=True)
class Event:
    """Something psuctl told: "command_written", "port_vanished", "identity", ..."""

    name: str
    time: datetime
    fields: dict = field(default_factory=dict)


_END = object()  # the end of the readings


def _number(value):
    number = float(value)
    if number != number or number in (float("inf"), float("-inf")):
        raise ValueError(f"{value!r} is not a finite number")
    return repr(number)


class Supply:
    """A power supply driven by psuctl; without `port` or `usb`, psuctl's built-in simulator.

    `port` names a serial port as the system lists it ("ttyUSB0"); `usb=True` picks the first
    listed port with the supply's USB ids instead, and `usb="ttyACM1"` the port of that name
    among those with the ids (for several supplies on one computer).
    `limit_voltage` and `limit_current` are safety limits that psuctl enforces before anything
    is sent. With `off_on_exit` the output is switched off before psuctl closes the port, also
    when this process dies. `env` is the environment for psuctl (see Simulator.env).

    Setters send one command line and, with `wait` (the default), return once the driver has
    written it to the supply; a refused line raises CommandRefused at once.
    """

    def __init__(
        self,
        port=None,
        *,
        usb=False,
        limit_voltage=None,
        limit_current=None,
        off_on_exit=False,
        sim_args=(),
        args=(),
        env=None,
        psuctl=None,
        timeout=30.0,
    ):
        command = [find_tool("psuctl", psuctl, "MYDMM_PSUCTL"), "--format", "json",
                   "--commands", "-"]
        if port:
            command += ["--port", port]
        if usb is True:
            command.append("--usb")
        elif usb:
            command.append(f"--usb={usb}")
        if limit_voltage is not None:
            command += ["--limit-voltage", _number(limit_voltage)]
        if limit_current is not None:
            command += ["--limit-current", _number(limit_current)]
        if off_on_exit:
            command.append("--off-on-exit")
        command += [f"--sim-arg={a}" for a in sim_args]
        command += list(args)

        self.timeout = timeout
        self.off_on_exit = off_on_exit
        self._lock = threading.Condition()
        self._write_lock = threading.Lock()  # numbers lines in the order they are written
        self._line = 0
        self._acks = {}  # line -> Event that settled it
        self._events = []
        self._readings = queue.Queue()
        self._stderr = collections.deque(maxlen=50)
        self._ended = False
        self._process = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            encoding="utf-8",
            bufsize=1,
            env=env,
        )
        self._threads = [
            threading.Thread(target=self._read_stdout, daemon=True),
            threading.Thread(target=self._read_stderr, daemon=True),
        ]
        for thread in self._threads:
            thread.start()

    # -- what psuctl tells --------------------------------------------------------------------

    def _read_stdout(self):
        for text in self._process.stdout:
            try:
                o = json.loads(text)
            except ValueError:
                continue
            if "event" not in o:
                self._readings.put(Reading.from_json(o))
                continue
            name = o.pop("event")
            event = Event(name, _time(o.pop("time", None)), o)
            with self._lock:
                self._events.append(event)
                if name in ("command_written", "command_refused", "command_not_delivered",
                            "command_not_run", "waiting"):
                    line = o.get("line")
                    if line is not None and line not in self._acks:
                        self._acks[line] = event
                self._lock.notify_all()
        with self._lock:
            self._ended = True
            self._lock.notify_all()
        self._readings.put(_END)

    def _read_stderr(self):
        for text in self._process.stderr:
            self._stderr.append(text.rstrip("\n"))

    def events(self, name=None):
        """The events so far, in order; only those called `name` when given."""
        with self._lock:
            return [e for e in self._events if name is None or e.name == name]

    def readings(self, timeout=None):
        """Readings as they are published, until psuctl ends (or `timeout` s pass without one)."""
        while True:
            try:
                item = self._readings.get(timeout=timeout)
            except queue.Empty:
                raise TimeoutError(f"no reading within {timeout} s") from None
            if item is _END:
                self._readings.put(_END)  # for any later call
                return
            yield item

    def wait_for(self, predicate, timeout=None):
        """The first reading from now on for which predicate(reading) is true."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no matching reading within {timeout} s")
            try:
                item = self._readings.get(timeout=left)
            except queue.Empty:
                continue
            if item is _END:
                self._readings.put(_END)
                raise self._closed("psuctl ended before a matching reading")
            if predicate(item):
                return item

    # -- commands -----------------------------------------------------------------------------

    def send(self, text, wait=True):
        """Sends one line of psuctl's command language; with `wait`, returns its written event."""
        if "\n" in text or "\r" in text:
            raise ValueError("one command, without line breaks")
        with self._write_lock:
            if self._ended or self._process.stdin.closed:
                raise self._closed("psuctl has ended")
            # Not under the lock of the events: a full pipe must not stop their reader.
            try:
                self._process.stdin.write(text + "\n")
                self._process.stdin.flush()
            except (BrokenPipeError, OSError):
                raise self._closed("psuctl stopped reading commands") from None
            self._line += 1
            line = self._line
        if not wait:
            return None
        deadline = time.monotonic() + self.timeout
        with self._lock:
            while line not in self._acks:
                left = deadline - time.monotonic()
                if self._ended:
                    raise self._closed(f"psuctl ended before {text!r} was written")
                if left <= 0:
                    raise TimeoutError(f"{text!r} not written within {self.timeout} s")
                self._lock.wait(left)
            event = self._acks[line]
        reason = event.fields.get("reason", "")
        if event.name == "command_refused":
            raise CommandRefused(line, text, reason)
        if event.name == "command_not_delivered":
            raise CommandNotDelivered(line, text, reason)
        if event.name == "command_not_run":
            raise CommandNotRun(line, text, reason)
        return event

    def set_voltage(self, volts, wait=True):
        return self.send(f"voltage {_number(volts)}", wait)

    def set_current(self, amps, wait=True):
        return self.send(f"current {_number(amps)}", wait)

    def output(self, on, wait=True):
        return self.send(f"output {'on' if on else 'off'}", wait)

    def ovp(self, on, level=None, wait=True):
        if level is not None:
            self.send(f"ovp-level {_number(level)}", wait)
        return self.send(f"ovp {'on' if on else 'off'}", wait)

    def ocp(self, on, level=None, wait=True):
        if level is not None:
            self.send(f"ocp-level {_number(level)}", wait)
        return self.send(f"ocp {'on' if on else 'off'}", wait)

    def save(self, slot, wait=True):
        return self.send(f"save {int(slot)}", wait)

    def recall(self, slot, wait=True):
        return self.send(f"recall {int(slot)}", wait)

    # -- the end ------------------------------------------------------------------------------

    def _closed(self, message):
        code = self._process.poll()
        return SupplyClosed(message, code, "\n".join(self._stderr))

    @property
    def returncode(self):
        return self._process.poll()

    def close(self, timeout=None):
        """Lets queued commands go out, ends psuctl (switching off with `off_on_exit`) and
        returns its exit code. Raises SupplyError when the output was to be switched off and
        was not."""
        timeout = self.timeout if timeout is None else timeout
        with self._write_lock:
            if not self._process.stdin.closed:
                try:
                    self._process.stdin.write("quit\n")
                    self._process.stdin.close()
                except (BrokenPipeError, OSError):
                    pass
        try:
            code = self._process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            code = end_process(self._process)
        for thread in self._threads:
            thread.join(timeout=5)
        if self.off_on_exit and not self.events("output_switched_off"):
            raise self._closed("the output was not switched off")
        return code

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            self.close()
        except SupplyError:
            # The exception that ended the block is the one to see.
            if exc_type is None:
                raise
        return False
