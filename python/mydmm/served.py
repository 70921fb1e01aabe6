"""A supply that a running psuctl or panel serves (--serve), reached over its SCPI socket.

Every line this client sends gets exactly one reply line from the server, so that the replies
are matched to what asked for them in order, by position alone: a setting goes out with its own
error query, and a query with a count of its errors. What asked and was not answered yet stays
owed (a setting sent without waiting, a query that timed out) and takes its reply when it comes.
"""

from __future__ import annotations

import collections
import enum
import math
import re
import select
import socket
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from datetime import datetime
from types import TracebackType
from typing import Optional

from .supply import (
    CommandNotDelivered,
    CommandNotRun,
    CommandRefused,
    Event,
    Reading,
    SupplyClosed,
    SupplyError,
    _flag,
    _seconds,
    _Setters,
)

NOT_A_NUMBER = "9.91E37"  # SCPI's answer for a value the supply has not sent
DEFAULT_PORT = 5025
# The server's bound on a line: a longer one is skipped, and no reply comes for it.
_MAX_LINE = 4096


class _Argument(enum.Enum):
    NUMBER = "a number"
    STATE = "on or off"
    SLOT = "a whole slot number"


# The command language's settings as the server's SCPI headers, with what each takes.
_SETTINGS: dict[str, tuple[str, _Argument]] = {
    "voltage": ("VOLTage", _Argument.NUMBER),
    "current": ("CURRent", _Argument.NUMBER),
    "output": ("OUTPut", _Argument.STATE),
    "ovp": ("OVP:STATus", _Argument.STATE),
    "ovp-level": ("OVP:SETting", _Argument.NUMBER),
    "ocp": ("OCP:STATus", _Argument.STATE),
    "ocp-level": ("OCP:SETting", _Argument.NUMBER),
    "save": ("*SAV", _Argument.SLOT),
    "recall": ("*RCL", _Argument.SLOT),
}
_DECIMAL = re.compile(r"[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?")
_WHOLE = re.compile(r"[+-]?[0-9]+")
_STATES = {"on": "ON", "1": "ON", "off": "OFF", "0": "OFF"}
_ERROR = re.compile(r'(-?[0-9]+),"(.*)"')
# SCPI's device-specific errors that are not about a setting's delivery.
_QUEUE_OVERFLOW = -350
_INPUT_OVERRUN = -363


class _Refused(Exception):
    """A line that cannot go out as one setting; its reason."""


def _setting_line(text: str) -> str:
    """The SCPI line of one setting of the command language ("voltage 12" -> "VOLTage 12")."""
    if ";" in text:
        # A second unit would answer or fail on its own, and its reply or error would be taken
        # for that of a later call.
        raise _Refused("the line holds more than one unit (';'): one setting a line")
    words = text.split()
    if len(words) != 2 or words[0].lower() not in _SETTINGS:
        raise _Refused(f"{text!r} is not one setting of the command language")
    word, value = words[0].lower(), words[1]
    header, argument = _SETTINGS[word]
    if argument is _Argument.NUMBER:
        taken = _DECIMAL.fullmatch(value) is not None and math.isfinite(float(value))
    elif argument is _Argument.SLOT:
        taken = _WHOLE.fullmatch(value) is not None
    else:
        taken = value.lower() in _STATES
        value = _STATES.get(value.lower(), value)
    if not taken:
        raise _Refused(f"{word} needs {argument.value}, not {value!r}")
    line = f"{header} {value}"
    if len(line) + len("\n") > _MAX_LINE:
        raise _Refused(f"the line is longer than the server's {_MAX_LINE} bytes")
    return line


def _address(text: str) -> tuple[str, int]:
    """("host", port) of "host:port", "host" or "[v6]:port"."""
    if text.startswith("["):
        host, _, port = text[1:].partition("]")
        port = port.lstrip(":")
    elif text.count(":") == 1:
        host, _, port = text.partition(":")
    else:
        host, port = text, ""
    if not port:
        return host or "127.0.0.1", DEFAULT_PORT
    if not port.isascii() or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"{text!r}: the port must be a number from 1 to 65535")
    return host or "127.0.0.1", int(port)


def _value(text: str) -> Optional[float]:
    return None if text == NOT_A_NUMBER else float(text)


def _state(text: str) -> Optional[bool]:
    return None if text == NOT_A_NUMBER else text == "1"


@dataclass
class _Owed:
    """A line sent whose reply has not been read yet."""

    what: str  # for messages: "reply to 'VOLT?'"
    setting: Optional[tuple[int, str]] = None  # (line, text) of a setting told by its error
    reply: Optional[str] = None
    event: Optional[Event] = None
    failure: Optional[SupplyError] = None


class ServedSupply(_Setters):
    """The API of Supply over a server: setters, readings(), wait_for(), events(), close().

    Readings are the server's latest, fetched with FETCh? and yielded once each. Each setting
    is told by the server's error queue, read right after it: with `wait` a setter returns once
    the host has written the setting, or raises CommandRefused, CommandNotDelivered or
    CommandNotRun with that setting's own reason; without, its event comes among events() once
    the server has told it. A line that is not one setting is refused before anything is sent.
    Calls from several threads take turns.
    """

    def __init__(
        self,
        address: str,
        *,
        off_on_exit: bool = False,
        timeout: float = 30.0,
        poll_interval: float = 0.1,
    ) -> None:
        self.address = _address(address)
        self.timeout = _seconds(timeout, "timeout")
        self.off_on_exit = _flag(off_on_exit, "off_on_exit")
        self.poll_interval = _seconds(poll_interval, "poll_interval")
        self._lock = threading.RLock()  # the conversation: what was sent, what is owed
        self._events: list[Event] = []
        self._owed: collections.deque[_Owed] = collections.deque()
        self._cycle = 0
        self._last_time: Optional[str] = None
        self._line = 0
        self._closed = False
        self._lost: Optional[str] = None  # why the connection ended before close()
        self._by_close = False  # close() ended it: no failure
        self._buffer = b""
        try:
            self._socket = socket.create_connection(self.address, timeout=self.timeout)
        except OSError as e:
            raise SupplyClosed(f"cannot connect to {address}: {e}") from None
        self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Errors left from before are not this client's: the queue is its own from the start.
        try:
            self._ask("*CLS;*OPC?", "reply to *CLS;*OPC?")
        except BaseException:
            self._socket.close()
            raise

    # -- the line ---------------------------------------------------------------------------

    def _lose(self, message: str) -> SupplyClosed:
        """The connection is of no more use: closed, and why."""
        if not self._closed:
            self._closed = True
            self._lost = message
            self._socket.close()
        return SupplyClosed(message)

    def _write(self, text: str, owed: _Owed) -> None:
        if self._closed:
            raise SupplyClosed("the connection is closed")
        try:
            self._socket.sendall(text.encode("ascii") + b"\n")
        except OSError as e:
            raise self._lose(f"the server went away: {e}") from None
        self._owed.append(owed)

    def _receive(self, timeout: float) -> bool:
        """Reads what has come, waiting up to `timeout` s for it; False when nothing came."""
        if timeout <= 0:
            ready, _, _ = select.select([self._socket], [], [], 0)
            if not ready:
                return False
            timeout = self.timeout
        self._socket.settimeout(timeout)
        try:
            chunk = self._socket.recv(65536)
        except socket.timeout:
            return False
        except OSError as e:
            raise self._lose(f"the server closed the connection: {e}") from None
        if not chunk:
            raise self._lose("the server closed the connection")
        self._buffer += chunk
        self._take_replies()
        return True

    def _take_replies(self) -> None:
        """Gives each complete reply line to the oldest of what is owed."""
        while b"\n" in self._buffer:
            raw, self._buffer = self._buffer.split(b"\n", 1)
            line = raw.decode("ascii", "replace").strip()
            if not self._owed:
                raise self._lose(f"a reply nothing asked for: {line!r}")
            owed = self._owed.popleft()
            owed.reply = line
            if owed.setting is not None:
                self._settle(owed, line)

    def _settle(self, owed: _Owed, reply: str) -> None:
        """A setting's outcome, from the error the server queued for it (or none)."""
        assert owed.setting is not None
        line, text = owed.setting
        found = _ERROR.fullmatch(reply)
        if not found:
            raise self._lose(f"{reply!r} is no error-queue reply, the one owed for {text!r}")
        code, message = int(found.group(1)), found.group(2).replace('""', '"')
        now = datetime.now().astimezone()
        if code == 0:
            owed.event = Event("command_written", now, {"line": line, "command": text})
            self._events.append(owed.event)
            return
        # The text before ';' is SCPI's for the code; the server's reason follows it.
        reason = message.split(";", 1)[1] if ";" in message else message
        fields = {"line": line, "text": text, "reason": reason, "code": code}
        failure: SupplyError
        if code == -200 and reason.startswith("not run"):
            name, failure = "command_not_run", CommandNotRun(line, text, reason)
        elif -400 < code <= -300 and code not in (_QUEUE_OVERFLOW, _INPUT_OVERRUN):
            name, failure = "command_not_delivered", CommandNotDelivered(line, text, reason)
        else:
            name, failure = "command_refused", CommandRefused(line, text, reason)
        owed.event = Event(name, now, fields)
        owed.failure = failure
        self._events.append(owed.event)

    def _wait(self, owed: _Owed, timeout: float) -> str:
        """`owed`'s reply, reading (and handing out) those owed before it; TimeoutError when it
        has not come within `timeout` s, and it stays owed."""
        deadline = time.monotonic() + timeout
        while owed.reply is None:
            left = deadline - time.monotonic()
            if left <= 0 or not self._receive(left):
                if owed.reply is None:
                    raise TimeoutError(f"no {owed.what} within {timeout} s")
        return owed.reply

    def _ask(self, text: str, what: str) -> str:
        owed = _Owed(what)
        self._write(text, owed)
        return self._wait(owed, self.timeout)

    def _take_ready(self) -> None:
        """Takes the replies that have come, without waiting for more."""
        while self._owed and not self._closed and self._receive(0):
            pass

    def query(self, text: str) -> str:
        """One line of SCPI queries (`VOLT?`, `VOLT?;CURR?`) and its reply line. Raises
        SupplyError with the server's error when a unit of it fails."""
        if not isinstance(text, str):
            raise TypeError(f"the query must be a str, not {type(text).__name__}")
        if "?" not in text:
            raise ValueError(f"{text!r} is no query: the server answers only queries")
        bad = [c for c in text if not " " <= c <= "~" or c in "\"'"]
        if bad:
            # A quote would hold the ';' that the count of errors follows.
            raise ValueError(f"{text!r} holds {bad[0]!r}: a query is printable ASCII, unquoted")
        # The count of errors answers even when nothing of `text` does: one reply line always.
        line = f"{text};:SYSTem:ERRor:COUNt?"
        if len(line) + len("\n") > _MAX_LINE:
            raise ValueError(f"{text!r} is longer than the server takes")
        with self._lock:
            reply = self._ask(line, f"reply to {text!r}")
            answer, separator, count = reply.rpartition(";")
            if not count.isdigit():
                raise self._lose(f"{reply!r} does not end with a count of errors")
            if int(count):
                error = self._ask("SYSTem:ERRor?;*CLS", f"error of {text!r}")
                raise SupplyError(f"{text!r} failed: {error}")
            if not separator:
                raise SupplyError(f"{text!r} has no query the server answers")
            return answer

    # -- readings ---------------------------------------------------------------------------

    def _fetch(self) -> tuple[str, list[str]]:
        with self._lock:
            reply = self._ask("FETCh?", "reply to FETCh?")
        fields = reply.split(",")
        if len(fields) != 13:
            raise SupplyError(f"unexpected reply to FETCh?: {reply}")
        return fields[0].strip('"'), fields

    def _reading(self, stamp: str, f: list[str]) -> Reading:
        self._cycle += 1
        try:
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
        except ValueError:
            raise SupplyError(f"unexpected reply to FETCh?: {','.join(f)}") from None

    def readings(self, timeout: Optional[float] = None) -> Iterator[Reading]:
        """Readings as the server publishes them (or `timeout` s pass without one); ends when
        close() ends the connection, and raises SupplyClosed when the server ends it."""
        while True:
            deadline = time.monotonic() + (timeout if timeout is not None else math.inf)
            while True:
                try:
                    stamp, fields = self._fetch()
                except SupplyClosed:
                    # A server that has gone must not look like a stream that ended as asked.
                    if self._by_close:
                        return
                    raise
                if stamp and stamp != self._last_time:
                    self._last_time = stamp
                    break
                if time.monotonic() >= deadline:
                    raise TimeoutError(f"no reading within {timeout} s")
                time.sleep(self.poll_interval)
            yield self._reading(stamp, fields)

    def wait_for(
        self, predicate: Callable[[Reading], bool], timeout: Optional[float] = None
    ) -> Reading:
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

    def events(self, name: Optional[str] = None) -> list[Event]:
        """The events so far, in order (those of settings the server has told of); only those
        called `name` when given."""
        with self._lock:
            try:
                self._take_ready()
            except SupplyError:
                pass  # the events are what they are; the next call tells the loss
            return [e for e in self._events if name is None or e.name == name]

    # -- commands ---------------------------------------------------------------------------

    def send(self, text: str, wait: bool = True) -> Optional[Event]:
        """One line of the command language (voltage 12, output on, ...): one setting."""
        if not isinstance(text, str):
            raise TypeError(f"the command must be a str, not {type(text).__name__}")
        if "\n" in text or "\r" in text:
            raise ValueError("one command, without line breaks")
        wait = _flag(wait, "wait")
        with self._lock:
            self._line += 1
            line = self._line
            try:
                wire = _setting_line(text)
            except _Refused as refused:
                reason = str(refused)
                self._events.append(Event("command_refused", datetime.now().astimezone(),
                                          {"line": line, "text": text, "reason": reason}))
                raise CommandRefused(line, text, reason) from None
            # The error query waits until the setting is written or refused: its reply is this
            # setting's outcome, and the queue is empty again for the next one.
            owed = _Owed(f"outcome of {text!r}", setting=(line, text))
            self._write(f"{wire}\nSYSTem:ERRor?", owed)
            if not wait:
                self._take_ready()
                return None
            try:
                self._wait(owed, self.timeout)
            except TimeoutError:
                raise TimeoutError(f"{text!r} not written within {self.timeout} s") from None
            if owed.failure is not None:
                raise owed.failure
            return owed.event

    # -- the end ----------------------------------------------------------------------------

    @property
    def returncode(self) -> Optional[int]:
        return 0 if self._closed else None

    def close(self, timeout: Optional[float] = None) -> int:
        """Switches the output off with `off_on_exit`, then closes the connection; the host goes
        on. Settings sent without waiting are told first: a client that has gone may have its
        last lines dropped. Returns 0; raises SupplyError when the output was to be switched
        off and was not, or when settings were still untold after `timeout` s."""
        timeout = self.timeout if timeout is None else _seconds(timeout, "timeout")
        with self._lock:
            self._by_close = True
            if self._closed:
                # A connection lost before the switch-off is no switch-off; told once.
                lost, self._lost = self._lost, None
                if lost and self.off_on_exit:
                    raise SupplyError(f"the output was not switched off: {lost}")
                return 0
            failure: Optional[str] = None
            if self.off_on_exit:
                try:
                    self.send("output off")
                except (SupplyError, TimeoutError) as e:
                    failure = f"the output was not switched off: {e}"
            elif self._owed:
                try:
                    self._wait(self._owed[-1], timeout)
                except SupplyError as e:
                    failure = f"the settings sent last were not told: {e}"
                except TimeoutError:
                    untold = sum(1 for o in self._owed if o.setting is not None)
                    failure = f"{untold} settings were not told within {timeout} s"
            if not self._closed:
                self._closed = True
                self._socket.close()
            self._lost = None
        if failure:
            raise SupplyError(failure)
        return 0

    def __enter__(self) -> ServedSupply:
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        try:
            self.close()
        except SupplyError:
            if exc_type is None:
                raise
