"""Drive the power supply from Python through psuctl's JSON Lines and command input.

Standard library only. ``Supply`` starts ``psuctl --format json --commands -`` and talks to it
over pipes; ``Simulator`` starts ``psu-sim`` on a listed port for runs without hardware.
"""

from .simulator import Simulator
from .supply import (
    CommandNotDelivered,
    CommandNotRun,
    CommandRefused,
    Event,
    Reading,
    ReadingStream,
    Supply,
    SupplyClosed,
    SupplyError,
    SupplyNotStarted,
)

# The project's version (CMakeLists.txt); the package's metadata takes it from here.
__version__ = "1.0.0"

__all__ = [
    "CommandNotDelivered",
    "CommandNotRun",
    "CommandRefused",
    "Event",
    "Reading",
    "ReadingStream",
    "Simulator",
    "Supply",
    "SupplyClosed",
    "SupplyError",
    "SupplyNotStarted",
    "__version__",
]
