#!/usr/bin/env python3
"""Checks that every project include in src/ runs downward through the layers.

The layers, top first: commands > transfer > control > security, local > interpreter >
state, platform. A folder may include its own headers and those of the folders below it;
platform/ includes nothing of the project. Exits 1 and names each include that runs upward.
"""
import pathlib
import re
import sys

BELOW = {
    "platform": set(),
    "state": set(),
    "interpreter": {"state", "platform"},
    "security": {"state", "platform"},
    "local": {"interpreter", "state", "platform"},
    "control": {"security", "local", "interpreter", "state", "platform"},
    "transfer": {"control", "security", "local", "interpreter", "state", "platform"},
    "commands": {"transfer", "control", "security", "local", "interpreter", "state", "platform"},
}

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')
faults = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".cpp", ".h") or path.parent == src:
        continue
    folder = path.relative_to(src).parts[0]
    allowed = BELOW.get(folder)
    if allowed is None:
        faults.append("%s: folder %s is not in the layer list" % (path, folder))
        continue
    for number, line in enumerate(path.read_text().splitlines(), 1):
        m = include.match(line)
        if m and m.group(1) != folder and m.group(1) not in allowed:
            faults.append("%s:%d: %s includes %s/ (upward)" % (path, number, folder, m.group(1)))
for f in faults:
    print(f)
sys.exit(1 if faults else 0)
