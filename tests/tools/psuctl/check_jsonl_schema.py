"""Every object psuctl writes with --format json follows doc/psuctl-jsonl.schema.json.

Run by CTest under psu-sim --exec, which sets PSU_SIM_PORT: psuctl sets values, is given good
and refused lines, and has a setting the simulator clamps, so that readings and most kinds of
event appear; then on its own simulator with garbage on the line, which brings the counts of its
trouble and the notice that readings slowed. The first run's recording (--record *.jsonl)
follows the same schema. The schema is checked by python3-jsonschema, a validator nobody here
wrote.
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

import jsonschema

psuctl, schema_path = sys.argv[1], sys.argv[2]
schema = json.loads(Path(schema_path).read_text())
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)

with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as commands:
    commands.write("voltage 3\ncurrent 99\nvolts 2\noutput on\nwait 3\noutput off\n")
folder = tempfile.TemporaryDirectory()
recording_path = Path(folder.name) / "run.jsonl"
out = subprocess.run([psuctl, "--usb", "--format", "json", "--commands", commands.name,
                      "--off-on-exit", "--record", str(recording_path)], capture_output=True,
                     text=True, timeout=120)
os.unlink(commands.name)
recording = SimpleNamespace(stdout=recording_path.read_text() if recording_path.exists() else "",
                            returncode=out.returncode, stderr=out.stderr)
troubled = subprocess.run([psuctl, "--format", "json", "--cycles", "4",
                           "--sim-arg=--garbage-every=5"], capture_output=True, text=True,
                          timeout=120)
errors = []
total = 0
for name, run, wanted, code in [
        ("the run", out, {"reading", "polling", "profile", "command_written", "command_refused",
                          "read_back_differs", "waiting", "commands_ended",
                          "output_switched_off", "summary"}, 2),  # a refused line
        ("the run with garbage", troubled, {"reading", "readings_slowed", "summary"}, 0),
        ("the recording", recording, {"run", "reading", "polling", "identity", "command_written",
                                      "command_refused", "summary"}, 2)]:
    objects = [json.loads(line) for line in run.stdout.splitlines()]
    total += len(objects)
    for number, o in enumerate(objects, 1):
        for error in validator.iter_errors(o):
            errors.append(f"{name}, object {number} {o}: {error.message}")
    if objects and objects[0].get("schema") != "psuctl-jsonl/1":
        errors.append(f"{name}: the first object names no schema: {objects[0]}")
    if any("schema" in o for o in objects[1:]):
        errors.append(f"{name}: only the first object names the schema")
    seen = {o.get("event", "reading") for o in objects}
    if not wanted <= seen:
        errors.append(f"kinds missing from {name}: {sorted(wanted - seen)}")
    if run.returncode != code:
        errors.append(f"{name}: exit {run.returncode}, expected {code}\n{run.stderr}")
print("\n".join(errors) or f"{total} objects follow the schema")
sys.exit(1 if errors else 0)
