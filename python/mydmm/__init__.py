"""Drive the power supply from Python through psuctl's JSON Lines and command input.

Standard library only. ``Supply`` starts ``psuctl --format json --commands -`` and talks to it
over pipes; ``Simulator`` starts ``psu-sim`` on a listed port for runs without hardware.
"""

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
from .simulator import Simulator

__all__ = [
    "CommandNotDelivered",
    "CommandNotRun",
    "CommandRefused",
    "Event",
    "Reading",
    "Simulator",
    "Supply",
    "SupplyClosed",
    "SupplyError",
]
