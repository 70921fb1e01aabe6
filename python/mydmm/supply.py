"""Supply: one power supply, driven through psuctl's JSON Lines and command input."""

from __future__ import annotations

import abc
import collections
import json
import math
import numbers
import os
import threading
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from datetime import datetime
from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional, Union

from ._transport import ProcessTransport, Transport
from .tools import find_tool

if TYPE_CHECKING:
    from .served import ServedSupply

# psuctl's exit codes that Supply tells apart (psuctl --help lists them all).
_EXIT_OK = 0
_EXIT_USAGE = 2  # also: a command line was refused, which its sender has been told

# How many readings each consumer may leave unread before the oldest are dropped.
DEFAULT_BACKLOG = 1000


class SupplyError(Exception):
    """Something the supply or psuctl did not do."""


class SupplyClosed(SupplyError):
    """psuctl has ended; `code` is its exit code, `stderr` its last lines."""

    def __init__(self, message: str, code: Optional[int] = None, stderr: str = "") -> None:
        super().__init__(message + (f"\n{stderr}" if stderr else ""))
        self.code = code
        self.stderr = stderr


class SupplyNotStarted(SupplyClosed):
    """psuctl ended before it polled the supply: the port is not listed or cannot be opened
    (exit code 4), the plug-in does not load (3), a bad option (2), ... `stderr` says why."""


class CommandRefused(SupplyError):
    """psuctl refused the line (syntax, range or safety limit); nothing was sent."""

    def __init__(self, line: int, text: str, reason: str) -> None:
        super().__init__(f"{text!r} refused: {reason}")
        self.line = line
        self.text = text
        self.reason = reason


class CommandNotDelivered(SupplyError):
    """The command was accepted but never reached the supply (the port went away)."""

    def __init__(self, line: int, text: str, reason: str) -> None:
        super().__init__(f"{text!r} not delivered: {reason}")
        self.line = line
        self.text = text
        self.reason = reason


class CommandNotRun(CommandNotDelivered):
    """The command was accepted, but the run ended (or the output was being switched off)
    before it went out."""

    def __init__(self, line: int, text: str, reason: str) -> None:
        SupplyError.__init__(self, f"{text!r} not run: {reason}")
        self.line = line
        self.text = text
        self.reason = reason


def _time(text: Optional[str]) -> Optional[datetime]:
    return datetime.fromisoformat(text) if text else None


@dataclass(frozen=True)
class Reading:
    """One poll cycle. A value the supply did not give in that cycle is None, and so are the
    mode and the states until the supply has reported them."""

    cycle: int
    time: Optional[datetime]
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
    # What the cycle's queries met on the line: "answered", "unanswered", "unreadable", and
    # from a driver that tells them "late", "dropped" and "resyncs" (the times the replies were
    # brought back in step); None from a driver that counts none. Supply.connect() gives only
    # the link's "state".
    link: Optional[dict[str, Any]]

    @classmethod
    def from_json(cls, o: Mapping[str, Any]) -> Reading:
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
    """Something psuctl told: "command_written", "port_vanished", "identity", ...;
    "readings_slowed" (with the last minute's counts) when the line's trouble slows the
    readings down, "line_clean" once a minute has passed without trouble, and at the end
    "summary" with the run's counts."""

    name: str
    time: Optional[datetime]
    fields: dict[str, Any] = field(default_factory=dict)


class _NoReading(Exception):
    """No reading came within the time given."""


class _Subscription:
    """The readings of one consumer, from its start on: at most `size` unread, the oldest
    dropped (and counted) when it falls behind, so that a slow consumer never holds up psuctl's
    output or the others."""

    def __init__(self, size: int) -> None:
        self._items: collections.deque[Reading] = collections.deque(maxlen=size)
        self._ready = threading.Condition(threading.Lock())
        self._ended = False
        self.dropped = 0

    def put(self, reading: Reading) -> None:
        with self._ready:
            if len(self._items) == self._items.maxlen:
                self.dropped += 1
            self._items.append(reading)
            self._ready.notify()

    def end(self) -> None:
        with self._ready:
            self._ended = True
            self._ready.notify_all()

    def get(self, timeout: Optional[float]) -> Optional[Reading]:
        """The next reading; None once psuctl has ended and all are taken."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._ready:
            while not self._items and not self._ended:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise _NoReading
                self._ready.wait(left)
            return self._items.popleft() if self._items else None


class ReadingStream(Iterator[Reading]):
    """The readings published after Supply.readings() was called, until psuctl ends.

    Each stream has its own bounded queue: one that is read too slowly loses its oldest
    readings, and `dropped` counts them (the `cycle` numbers show where). close() (or leaving it
    as a context manager, or its end) stops the queue.
    """

    def __init__(self, supply: Supply, subscription: _Subscription, timeout: Optional[float]):
        self._supply = supply
        self._subscription: Optional[_Subscription] = subscription
        self._timeout = timeout
        self._dropped = 0

    @property
    def dropped(self) -> int:
        """Readings lost because this stream was read too slowly."""
        return self._subscription.dropped if self._subscription else self._dropped

    def __iter__(self) -> ReadingStream:
        return self

    def __next__(self) -> Reading:
        if self._subscription is None:
            raise StopIteration
        try:
            reading = self._subscription.get(self._timeout)
        except _NoReading:
            raise TimeoutError(f"no reading within {self._timeout} s") from None
        if reading is not None:
            return reading
        self.close()
        # A run that failed must not look like one that ended as asked.
        failure = self._supply._failure()
        if failure is not None:
            raise failure
        raise StopIteration

    def close(self) -> None:
        subscription, self._subscription = self._subscription, None
        if subscription is not None:
            self._dropped = subscription.dropped
            self._supply._unsubscribe(subscription)

    def __enter__(self) -> ReadingStream:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter shutdown what close() needs may be gone
            pass


# The arguments of the setters are checked by type before any text is made of them: a string
# or a bool taken for a number or a state sends something else than was meant ("off" is a true
# value, True is 1, int(1.9) is 1).


def _number(value: float, what: str = "value") -> str:
    """`value` as a command's number: a real number, not a bool, finite."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number, not {type(value).__name__} {value!r}")
    try:
        number = float(value)
    except OverflowError:  # an int beyond any float
        number = math.inf
    if not math.isfinite(number):
        raise ValueError(f"{what} must be a finite number, not {value!r}")
    return repr(number)


def _whole(value: int, what: str) -> int:
    """`value` as a whole number: an int (or another integral type), not a bool nor a float."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what} must be an int, not {type(value).__name__} {value!r}")
    return int(value)


def _flag(value: bool, what: str) -> bool:
    """`value` as a state: True or False only."""
    if not isinstance(value, bool):
        raise TypeError(f"{what} must be True or False, not {type(value).__name__} {value!r}")
    return value


def _seconds(value: float, what: str) -> float:
    """`value` as a time in seconds: a number above 0."""
    seconds = float(_number(value, what))
    if seconds <= 0:
        raise ValueError(f"{what} must be above 0 s, not {value!r}")
    return seconds


def _on_off(on: bool, what: str = "on") -> str:
    return "on" if _flag(on, what) else "off"


class _Setters(abc.ABC):
    """The setters, each one line of psuctl's command language through send(); shared by the
    clients of a psuctl they start and of one that serves the supply."""

    @abc.abstractmethod
    def send(self, text: str, wait: bool = True) -> Optional[Event]:
        """Sends one line of the command language; with `wait`, returns its written event."""

    def set_voltage(self, volts: float, wait: bool = True) -> Optional[Event]:
        return self.send(f"voltage {_number(volts, 'volts')}", _flag(wait, "wait"))

    def set_current(self, amps: float, wait: bool = True) -> Optional[Event]:
        return self.send(f"current {_number(amps, 'amps')}", _flag(wait, "wait"))

    def output(self, on: bool, wait: bool = True) -> Optional[Event]:
        return self.send(f"output {_on_off(on)}", _flag(wait, "wait"))

    def ovp(self, on: bool, level: Optional[float] = None, wait: bool = True) -> Optional[Event]:
        return self._protection("ovp", on, level, wait)

    def ocp(self, on: bool, level: Optional[float] = None, wait: bool = True) -> Optional[Event]:
        return self._protection("ocp", on, level, wait)

    def _protection(
        self, word: str, on: bool, level: Optional[float], wait: bool
    ) -> Optional[Event]:
        # Both checked before either goes out: a level set and a state refused is half a call.
        state = _on_off(on)
        wait = _flag(wait, "wait")
        if level is not None:
            self.send(f"{word}-level {_number(level, 'level')}", wait)
        return self.send(f"{word} {state}", wait)

    def save(self, slot: int, wait: bool = True) -> Optional[Event]:
        return self.send(f"save {_whole(slot, 'slot')}", _flag(wait, "wait"))

    def recall(self, slot: int, wait: bool = True) -> Optional[Event]:
        return self.send(f"recall {_whole(slot, 'slot')}", _flag(wait, "wait"))


class Supply(_Setters):
    """A power supply driven by psuctl; without `port` or `usb`, psuctl's built-in simulator.

    `port` names a serial port as the system lists it ("ttyUSB0"); `usb=True` picks the first
    listed port with the supply's USB ids instead, and `usb="ttyACM1"` the port of that name
    among those with the ids (for several supplies on one computer).
    `limit_voltage` and `limit_current` are safety limits that psuctl enforces before anything
    is sent. With `off_on_exit` the output is switched off before psuctl closes the port, also
    when this process dies. `env` is the environment for psuctl (see Simulator.env).
    `backlog` is how many readings each consumer (each readings() stream, each wait_for()) may
    leave unread before its oldest are dropped. `record` is a file that psuctl records the run
    to, with its context (psuctl --record): SQLite for a name ending in .sqlite, JSON Lines for
    .jsonl, else CSV with its two sidecar files.

    Setters send one command line and, with `wait` (the default), return once the driver has
    written it to the supply; a refused line raises CommandRefused at once. When psuctl could
    not start (a port that is not there, say), readings(), wait_for() and the setters raise
    SupplyNotStarted with its exit code and message.
    """

    def __init__(
        self,
        port: Optional[str] = None,
        *,
        usb: Union[bool, str] = False,
        limit_voltage: Optional[float] = None,
        limit_current: Optional[float] = None,
        off_on_exit: bool = False,
        sim_args: Sequence[str] = (),
        args: Sequence[str] = (),
        env: Optional[Mapping[str, str]] = None,
        psuctl: Optional[str] = None,
        timeout: float = 30.0,
        backlog: int = DEFAULT_BACKLOG,
        record: Optional[Union[str, os.PathLike[str]]] = None,
    ) -> None:
        # Everything is checked before psuctl starts: a refusal must not leave it running.
        timeout = _seconds(timeout, "timeout")
        backlog = _whole(backlog, "backlog")
        if backlog < 1:
            raise ValueError("backlog must be at least 1")
        if not isinstance(usb, (bool, str)):
            raise TypeError(f"usb must be True, False or a port name, not {usb!r}")
        off_on_exit = _flag(off_on_exit, "off_on_exit")
        if record is not None and not isinstance(record, (str, os.PathLike)):
            raise TypeError(f"record must be a file name, not {record!r}")
        command = [find_tool("psuctl", psuctl, "MYDMM_PSUCTL"), "--format", "json",
                   "--commands", "-"]
        if port:
            command += ["--port", port]
        if usb is True:
            command.append("--usb")
        elif usb:
            command.append(f"--usb={usb}")
        if limit_voltage is not None:
            command += ["--limit-voltage", _number(limit_voltage, "limit_voltage")]
        if limit_current is not None:
            command += ["--limit-current", _number(limit_current, "limit_current")]
        if off_on_exit:
            command.append("--off-on-exit")
        if record is not None:
            command += ["--record", os.fspath(record)]
        command += [f"--sim-arg={a}" for a in sim_args]
        command += list(args)
        self._attach(ProcessTransport(command, env), timeout=timeout, off_on_exit=off_on_exit,
                     backlog=backlog)

    def _attach(self, transport: Transport, *, timeout: float, off_on_exit: bool,
                backlog: int) -> None:
        """Starts reading what psuctl tells over `transport`. Every way of reaching psuctl
        makes its Transport and comes here; the rest of the class does not know which it is."""
        self.timeout = timeout
        self.off_on_exit = off_on_exit
        self._backlog = backlog
        self._transport = transport
        self._lock = threading.Condition()  # events, acknowledgements, consumers, the end
        self._write_lock = threading.Lock()  # numbers lines in the order they are written
        self._line = 0
        self._acks: dict[int, Event] = {}  # line -> Event that settled it
        self._events: list[Event] = []
        self._subscriptions: list[_Subscription] = []
        self._polled = False  # psuctl began polling: it did start
        self._closing = False  # close() ends psuctl, so its end is no failure
        self._ended = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @classmethod
    def connect(
        cls, address: str, *, off_on_exit: bool = False, timeout: float = 30.0
    ) -> ServedSupply:
        """The supply that a running psuctl or panel serves (--serve) at "host:port" (5025 when
        left out), with the same setters, readings(), wait_for(), events() and close(). Closing
        ends the connection, not the host."""
        from .served import ServedSupply

        return ServedSupply(address, off_on_exit=off_on_exit, timeout=timeout)

    # -- what psuctl tells --------------------------------------------------------------------

    def _read(self) -> None:
        try:
            for text in self._transport.lines():
                try:
                    o = json.loads(text)
                except ValueError:
                    continue
                if isinstance(o, dict):
                    self._dispatch(o)
        finally:
            # Its exit code explains the end to whoever waits for more.
            self._transport.wait(timeout=10)
            with self._lock:
                self._ended = True
                subscriptions = list(self._subscriptions)
                self._lock.notify_all()
            for subscription in subscriptions:
                subscription.end()

    def _dispatch(self, o: dict[str, Any]) -> None:
        if "event" not in o:
            # A reading has its cycle; other objects (what describes the stream) hold none.
            if "cycle" not in o:
                return
            try:
                reading = Reading.from_json(o)
            except (KeyError, TypeError, ValueError):
                return
            with self._lock:
                self._polled = True
                subscriptions = list(self._subscriptions)
            for subscription in subscriptions:
                subscription.put(reading)
            return
        name = o.pop("event")
        try:
            when = _time(o.pop("time", None))
        except (TypeError, ValueError):
            when = None
        event = Event(str(name), when, o)
        with self._lock:
            self._events.append(event)
            if name == "polling":
                self._polled = True
            if name in ("command_written", "command_refused", "command_not_delivered",
                        "command_not_run", "waiting"):
                line = o.get("line")
                if isinstance(line, int) and line not in self._acks:
                    self._acks[line] = event
            self._lock.notify_all()

    def _subscribe(self) -> _Subscription:
        subscription = _Subscription(self._backlog)
        with self._lock:
            if self._ended:
                subscription.end()
            else:
                self._subscriptions.append(subscription)
        return subscription

    def _unsubscribe(self, subscription: _Subscription) -> None:
        with self._lock:
            if subscription in self._subscriptions:
                self._subscriptions.remove(subscription)

    def events(self, name: Optional[str] = None) -> list[Event]:
        """The events so far, in order; only those called `name` when given."""
        with self._lock:
            return [e for e in self._events if name is None or e.name == name]

    def readings(self, timeout: Optional[float] = None) -> ReadingStream:
        """The readings published from now on, until psuctl ends (TimeoutError when `timeout`
        s pass without one). Raises SupplyNotStarted when psuctl could not start, and
        SupplyClosed when it ended with a failure (the port vanished, say)."""
        return ReadingStream(self, self._subscribe(), timeout)

    def wait_for(
        self, predicate: Callable[[Reading], bool], timeout: Optional[float] = None
    ) -> Reading:
        """The first reading published from now on for which predicate(reading) is true."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        subscription = self._subscribe()
        try:
            while True:
                try:
                    reading = subscription.get(max(0.0, deadline - time.monotonic()))
                except _NoReading:
                    raise TimeoutError(f"no matching reading within {timeout} s") from None
                if reading is None:
                    raise self._closed("psuctl ended before a matching reading")
                if predicate(reading):
                    return reading
        finally:
            self._unsubscribe(subscription)

    # -- commands -----------------------------------------------------------------------------

    def send(self, text: str, wait: bool = True) -> Optional[Event]:
        """Sends one line of psuctl's command language; with `wait`, returns its written event."""
        if not isinstance(text, str):
            raise TypeError(f"the command must be a str, not {type(text).__name__}")
        if "\n" in text or "\r" in text:
            raise ValueError("one command, without line breaks")
        wait = _flag(wait, "wait")
        with self._write_lock:
            if self._ended:
                raise self._closed("psuctl has ended")
            # Not under the lock of the events: a full pipe must not stop their reader.
            try:
                self._transport.write_line(text)
            except OSError:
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
            event = self._acks.pop(line)
        reason = str(event.fields.get("reason", ""))
        if event.name == "command_refused":
            raise CommandRefused(line, text, reason)
        if event.name == "command_not_delivered":
            raise CommandNotDelivered(line, text, reason)
        if event.name == "command_not_run":
            raise CommandNotRun(line, text, reason)
        return event

    # -- the end ------------------------------------------------------------------------------

    def _closed(self, message: str) -> SupplyClosed:
        """Why psuctl is not there: it could not start, or `message`."""
        code = self._transport.returncode
        stderr = self._transport.diagnostics()
        if code not in (None, _EXIT_OK) and not self._polled:
            return SupplyNotStarted(
                f"{self._transport.describe()} could not start (exit code {code})", code, stderr
            )
        return SupplyClosed(message, code, stderr)

    def _failure(self) -> Optional[SupplyClosed]:
        """At the end of the readings: what went wrong, or None when psuctl ended as asked (the
        cycles or the duration it was given, or close())."""
        code = self._transport.returncode
        if code == _EXIT_OK:
            return None
        if code is not None and not self._polled:
            return self._closed("")
        # Refused lines have raised CommandRefused in their senders already.
        if self._closing or code == _EXIT_USAGE:
            return None
        return self._closed(
            f"{self._transport.describe()} ended with exit code {code}"
            if code is not None
            else f"{self._transport.describe()} stopped writing"
        )

    @property
    def identity(self) -> Optional[dict[str, str]]:
        """What the supply said it is at the last open: "maker", "model", "serial" and
        "version" (a field it did not send is empty); None until it has said."""
        told = self.events("identity")
        if not told:
            return None
        fields = told[-1].fields
        return {key: str(fields.get(key, "")) for key in ("maker", "model", "serial", "version")}

    @property
    def returncode(self) -> Optional[int]:
        """psuctl's exit code once it has ended, else None."""
        return self._transport.returncode

    def close(self, timeout: Optional[float] = None) -> Optional[int]:
        """Lets queued commands go out, ends psuctl (switching off with `off_on_exit`) and
        returns its exit code. Raises SupplyError when the output was to be switched off and
        was not."""
        timeout = self.timeout if timeout is None else timeout
        self._closing = True
        with self._write_lock:
            self._transport.end_input()
        code = self._transport.wait(timeout)
        if code is None:
            code = self._transport.stop()
        self._reader.join(timeout=5)
        self._check_switched_off()
        return code

    def _check_switched_off(self) -> None:
        if self.off_on_exit and not self.events("output_switched_off"):
            raise self._closed("the output was not switched off")

    def __enter__(self) -> Supply:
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
            # The exception that ended the block is the one to see.
            if exc_type is None:
                raise
