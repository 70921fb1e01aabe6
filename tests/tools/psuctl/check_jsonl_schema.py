"""Every object psuctl writes with --format json follows doc/psuctl-jsonl.schema.json.

Run by CTest under psu-sim --exec, which sets PSU_SIM_PORT: psuctl sets values, is given good
and refused lines, and has a setting the simulator clamps, so that readings and most kinds of
event appear. The schema is checked by python3-jsonschema, a validator nobody here wrote.
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import jsonschema

psuctl, schema_path = sys.argv[1], sys.argv[2]
schema = json.loads(Path(schema_path).read_text())
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)

with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as commands:
    commands.write("voltage 3\ncurrent 99\nvolts 2\noutput on\nwait 3\noutput off\n")
out = subprocess.run([psuctl, "--usb", "--format", "json", "--commands", commands.name,
                      "--off-on-exit"], capture_output=True, text=True, timeout=120)
os.unlink(commands.name)
objects = [json.loads(line) for line in out.stdout.splitlines()]
errors = []
for number, o in enumerate(objects, 1):
    for error in validator.iter_errors(o):
        errors.append(f"object {number} {o}: {error.message}")
if objects and objects[0].get("schema") != "psuctl-jsonl/1":
    errors.append(f"the first object names no schema: {objects[0]}")
if any("schema" in o for o in objects[1:]):
    errors.append("only the first object names the schema")
seen = {o.get("event", "reading") for o in objects}
wanted = {"reading", "polling", "command_written", "command_refused", "read_back_differs",
          "waiting", "commands_ended", "output_switched_off", "summary"}
if not wanted <= seen:
    errors.append(f"kinds missing from the run: {sorted(wanted - seen)}")
if out.returncode != 2:  # a refused line
    errors.append(f"exit {out.returncode}, expected 2\n{out.stderr}")
print("\n".join(errors) or f"{len(objects)} objects follow the schema")
sys.exit(1 if errors else 0)
