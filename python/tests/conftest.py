import os
import sys
from pathlib import Path

# The package from this checkout, unless the run is to test an installed one (python/CMakeLists.txt
# installs it into a fresh virtual environment and sets MYDMM_TEST_INSTALLED).
if not os.environ.get("MYDMM_TEST_INSTALLED"):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
