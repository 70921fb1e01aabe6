"""A supply that a running psuctl or panel serves (--serve), reached over its SCPI socket."""

import socket
import time
from datetime import datetime

from .supply import (
    CommandNotDelivered,
    CommandNotRun,
    CommandRefused,
    Event,
    Reading,
    Supply,
    SupplyClosed,
    SupplyError,
)

NOT_A_NUMBER = "9.91E37"  # SCPI's answer for a value the supply has not sent
DEFAULT_PORT = 5025

# The command language's settings as the server's SCPI headers; the value follows as given.
_HEADERS = {
    "voltage": "VOLTage",
    "current": "CURRent",
    "output": "OUTPut",
    "ovp": "OVP:STATus",
    "ovp-level": "OVP:SETting",
    "ocp": "OCP:STATus",
    "ocp-level": "OCP:SETting",
    "save": "*SAV",
    "recall": "*RCL",
}


def _address(text):
    """("host", port) of "host:port", "host" or "[v6]:port"."""
    if text.startswith("["):
        host, _, port = text[1:].partition("]")
        port = port.lstrip(":")
    elif text.count(":") == 1:
        host, _, port = text.partition(":")
    else:
        host, port = text, ""
    return host or "127.0.0.1", int(port) if port else DEFAULT_PORT


def _value(text):
    return None if text == NOT_A_NUMBER else float(text)


def _state(text):
    return None if text == NOT_A_NUMBER else text == "1"


class ServedSupply:
    """The API of Supply over a server: setters, readings(), wait_for(), events(), close().

    Readings are the server's latest, fetched with FETCh? and yielded once each; a setter with
    `wait` returns once the host has written it (*OPC?) and raises CommandRefused or
    CommandNotDelivered from the client's error queue.
    """

    def __init__(self, address, *, off_on_exit=False, timeout=30.0, poll_interval=0.1):
        self.address = _address(address)
        self.timeout = timeout
        self.off_on_exit = off_on_exit
        self.poll_interval = poll_interval
        self._events = []
        self._cycle = 0
        self._last_time = None
        self._line = 0
        self._closed = False
        try:
            self._socket = socket.create_connection(self.address, timeout=timeout)
        except OSError as e:
            raise SupplyClosed(f"cannot connect to {address}: {e}") from None
        self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._buffer = b""
        # Errors left from before are not this client's: the queue is its own from the start.
        self._ask("*CLS;*OPC?")

    # -- the line ---------------------------------------------------------------------------

    def _write(self, text):
        if self._closed:
            raise SupplyClosed("the connection is closed")
        try:
            self._socket.sendall(text.encode("ascii") + b"\n")
        except OSError as e:
            self._closed = True
            raise SupplyClosed(f"the server went away: {e}") from None

    def _ask(self, text):
        self._write(text)
        while b"\n" not in self._buffer:
            try:
                chunk = self._socket.recv(4096)
            except socket.timeout:
                raise TimeoutError(f"no reply to {text!r} within {self.timeout} s") from None
            except OSError as e:
                chunk = b""
                error = e
            else:
                error = None
            if not chunk:
                self._closed = True
                raise SupplyClosed(f"the server closed the connection{': ' if error else ''}"
                                   f"{error or ''}")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode("ascii", "replace").strip()

    def query(self, text):
        """One SCPI query and its reply line."""
        return self._ask(text)

    # -- readings ---------------------------------------------------------------------------

    def _fetch(self):
        fields = self._ask("FETCh?").split(",")
        if len(fields) != 13:
            raise SupplyError(f"unexpected reply to FETCh?: {','.join(fields)}")
        stamp = fields[0].strip('"')
        return stamp, fields

    def _reading(self, stamp, f):
        self._cycle += 1
        return Reading(
            cycle=self._cycle,
            time=datetime.fromisoformat(stamp),
            set_voltage=_value(f[2]),
            set_current=_value(f[3]),
            meas_voltage=_value(f[4]),
            meas_current=_value(f[5]),
            meas_power=_value(f[6]),
            ovp_level=_value(f[7]),
            ocp_level=_value(f[8]),
            mode=None if f[9] == NOT_A_NUMBER else f[9],
            output=_state(f[10]),
            ovp=_state(f[11]),
            ocp=_state(f[12]),
            link={"state": f[1]},
        )

    def readings(self, timeout=None):
        """Readings as the server publishes them (or `timeout` s pass without one); ends when
        the connection does."""
        while True:
            deadline = time.monotonic() + (timeout if timeout is not None else float("inf"))
            while True:
                try:
                    stamp, fields = self._fetch()
                except SupplyClosed:
                    return
                if stamp and stamp != self._last_time:
                    self._last_time = stamp
                    break
                if time.monotonic() >= deadline:
                    raise TimeoutError(f"no reading within {timeout} s")
                time.sleep(self.poll_interval)
            yield self._reading(stamp, fields)

    def wait_for(self, predicate, timeout=None):
        """The first reading from now on for which predicate(reading) is true."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        for reading in self.readings(timeout=timeout):
            if predicate(reading):
                return reading
            if time.monotonic() >= deadline:
                break
        if self._closed:
            raise SupplyClosed("the connection ended before a matching reading")
        raise TimeoutError(f"no matching reading within {timeout} s")

    def events(self, name=None):
        return [e for e in self._events if name is None or e.name == name]

    # -- commands ---------------------------------------------------------------------------

    def send(self, text, wait=True):
        """One line of the command language (voltage 12, output on, ...)."""
        if "\n" in text or "\r" in text:
            raise ValueError("one command, without line breaks")
        words = text.split()
        self._line += 1
        line = self._line
        if len(words) != 2 or words[0].lower() not in _HEADERS:
            reason = f"{text!r} is not one setting of the command language"
            self._events.append(Event("command_refused", datetime.now().astimezone(),
                                      {"line": line, "text": text, "reason": reason}))
            raise CommandRefused(line, text, reason)
        self._write(f"{_HEADERS[words[0].lower()]} {words[1]}")
        if not wait:
            return None
        self._ask("*OPC?")
        error = self._ask("SYSTem:ERRor?")
        code = int(error.split(",", 1)[0])
        now = datetime.now().astimezone()
        if code == 0:
            event = Event("command_written", now, {"line": line, "command": text})
            self._events.append(event)
            return event
        reason = error.split(",", 1)[1].strip('"')
        if code == -200 and ";not run" in reason:
            self._events.append(Event("command_not_run", now,
                                      {"line": line, "text": text, "reason": reason}))
            raise CommandNotRun(line, text, reason)
        if code <= -300:
            self._events.append(Event("command_not_delivered", now,
                                      {"line": line, "text": text, "reason": reason}))
            raise CommandNotDelivered(line, text, reason)
        self._events.append(Event("command_refused", now,
                                  {"line": line, "text": text, "reason": reason}))
        raise CommandRefused(line, text, reason)

    # The setters of Supply, each one line of the command language through send().
    set_voltage = Supply.set_voltage
    set_current = Supply.set_current
    output = Supply.output
    ovp = Supply.ovp
    ocp = Supply.ocp
    save = Supply.save
    recall = Supply.recall

    # -- the end ----------------------------------------------------------------------------

    @property
    def returncode(self):
        return 0 if self._closed else None

    def close(self, timeout=None):
        """Switches the output off with `off_on_exit`, then closes the connection; the host goes
        on. Returns 0."""
        if self._closed:
            return 0
        failure = None
        if self.off_on_exit:
            try:
                self.send("output off")
            except SupplyError as e:
                failure = e
        self._closed = True
        self._socket.close()
        if failure:
            raise SupplyError(f"the output was not switched off: {failure}")
        return 0

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            self.close()
        except SupplyError:
            if exc_type is None:
                raise
        return False
