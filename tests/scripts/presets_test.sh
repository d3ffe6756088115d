#!/usr/bin/env bash
# The documented loop is `cmake --preset P`, `cmake --build --preset P`, `ctest --preset P`: so
# every test preset needs a build preset of the same name on the same configure preset, which
# builds what the tests run (a test preset alone builds nothing, and a test it cannot find fails
# as "Could not find executable").
#
# Usage: presets_test.sh <CMakePresets.json>
# Exit status: 0 pass, 1 a failure (each named).
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 <CMakePresets.json>" >&2; exit 2; }
python3 - "$1" <<'EOF_PY'
import json
import sys

presets = json.load(open(sys.argv[1]))
builds = {p["name"]: p for p in presets.get("buildPresets", [])}
failures = []
for test in presets.get("testPresets", []):
    if test.get("hidden"):
        continue
    name = test["name"]
    build = builds.get(name)
    if build is None:
        failures.append(f"test preset {name}: no build preset {name}")
    elif build.get("configurePreset") != test.get("configurePreset"):
        failures.append(f"test preset {name}: build preset {name} configures "
                        f"{build.get('configurePreset')}, not {test.get('configurePreset')}")
    else:
        print(f"ok: {name}: cmake --build --preset {name} && ctest --preset {name}")
for failure in failures:
    print(f"FAIL: {failure}", file=sys.stderr)
sys.exit(1 if failures else 0)
EOF_PY
