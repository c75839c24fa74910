#!/usr/bin/env python3
"""Each folder of src/ includes only from itself and the folders below it.

Exits 1 and names every include that reaches up or sideways."""
import pathlib
import re
import sys

# Each folder, and the folders it may use.
LAYERS = {
    "common": set(),
    "transport": {"common"},
    "delivery": {"transport", "common"},
    "publish": {"delivery", "transport", "common"},
    "link": {"common"},
    "discovery": {"common"},
    "shell": {"publish", "delivery", "transport", "link", "discovery", "common"},
}

src = pathlib.Path(sys.argv[1])
faults = []
folders = sorted(p.name for p in src.iterdir() if p.is_dir())
for folder in folders:
    if folder not in LAYERS:
        faults.append(f"src/{folder}: a folder without a place among the layers")
        continue
    for path in sorted((src / folder).iterdir()):
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m:
                continue
            target = m.group(1)
            used = target.split("/")[0] if "/" in target else folder
            if "/" not in target and not (src / folder / target).exists():
                faults.append(f"{path}:{number}: {target} is not in src/{folder}")
            elif used != folder and used not in LAYERS[folder]:
                faults.append(f"{path}:{number}: src/{folder} may not use src/{used}")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
