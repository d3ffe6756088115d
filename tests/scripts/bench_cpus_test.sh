#!/usr/bin/env bash
# The benchmarks run on the CPUs their process may use: bench/load.py's choice of a server and a
# load CPU (which bench/syscalls.sh shares), and bench/cpus.sh's list for the daemon of
# bench/idle.sh and bench/connections.sh, checked under a narrowed affinity. Runs no benchmark.
#
# Usage: bench_cpus_test.sh <source directory>
# Exit status: 0 pass, anything else a failure (reason printed).
set -u
set -o pipefail

here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

[[ $# -eq 1 ]] || { echo "usage: $0 <source directory>" >&2; exit 2; }
source_dir="$(readlink -f -- "$1")"
need_tools python3 taskset
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-bench-cpus-test.XXXXXX")" || fail "cannot make a work directory"
trap 'rm -rf -- "${work_dir}"' EXIT

# The choice among the allowed CPUs, as a table: label, allowed, --server-cpu, --load-cpu (empty:
# not given), and the server and load CPUs wanted.
PYTHONPATH="${source_dir}/bench" python3 - <<'EOF_PY' || fail "bench/load.py chooses the wrong CPUs"
import sys

import load

cases = [
    ("the last two of a slice", [10, 11, 12, 13, 14], None, None, (13, 14)),
    ("two CPUs", [0, 1], None, None, (0, 1)),
    ("one CPU, shared", [3], None, None, (3, 3)),
    ("the server given", [0, 1, 2], 2, None, (2, 1)),
    ("the load given", [0, 1, 2], None, 2, (1, 2)),
    ("both given", [4, 5, 6], 4, 6, (4, 6)),
]
failed = False
for label, allowed, server, load_cpu, want in cases:
    got = load.choose_cpus(allowed, server, load_cpu)
    print(f"{'ok' if got == want else 'FAIL'}: choose_cpus, {label}: {got}, want {want}")
    failed |= got != want
for cpus, want in [([0, 1, 2, 3, 8], "0-3,8"), ([5], "5"), ([1, 3], "1,3")]:
    got = load.format_cpus(cpus)
    print(f"{'ok' if got == want else 'FAIL'}: format_cpus {cpus}: {got}, want {want}")
    failed |= got != want
sys.exit(1 if failed else 0)
EOF_PY

# A CPU this process may use, and a number no machine has.
cpu="$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')" || fail "no CPU allowed"
absent=100000

# bench/cpus.sh under an affinity of that one CPU. Each row: label, the list asked for, whether
# it is accepted, and the list wanted (or the text of the refusal).
cases=(
  "none asked: every CPU allowed|-|yes|${cpu}"
  "the allowed CPU|${cpu}|yes|${cpu}"
  "a CPU not allowed|${absent}|no|CPU ${absent} is not available (have ${cpu})"
  "a range reaching past the allowed|${cpu}-${absent}|no|is not available"
  "not a list|two|no|is not a list of CPUs"
)
for row in "${cases[@]}"; do
  IFS='|' read -r label list accepted want <<<"${row}"
  [[ "${list}" == - ]] && list=
  out="$(taskset -c "${cpu}" bash -c 'source "$1/bench/cpus.sh" && bench_cpus check "$2"' \
    _ "${source_dir}" "${list}" 2>"${work_dir}/cpus.err")"
  rc=$?
  err="$(cat "${work_dir}/cpus.err" 2>/dev/null)"
  case "${accepted}" in
    yes)
      [[ ${rc} -eq 0 && "${out}" == "${want}" ]] ||
        fail "bench/cpus.sh, ${label}: status ${rc}, list '${out}', want '${want}': ${err}"
      [[ "${err}" == *"CPUs allowed: ${cpu}; the daemon on ${want}"* ]] ||
        fail "bench/cpus.sh, ${label}: does not say which CPUs: '${err}'"
      ;;
    no)
      [[ ${rc} -ne 0 && "${err}" == *"${want}"* ]] ||
        fail "bench/cpus.sh, ${label}: status ${rc}, '${err}', want a refusal naming '${want}'"
      ;;
  esac
  echo "ok: bench/cpus.sh, ${label}"
done

# bench/load.py refuses a CPU it may not use before it starts anything.
err="$(python3 "${source_dir}/bench/load.py" --ceiling /nonexistent --workdir /nonexistent \
  --server-cpu "${absent}" 2>&1 >/dev/null)"
rc=$?
[[ ${rc} -eq 2 && "${err}" == *"CPU ${absent} is not available"* ]] ||
  fail "bench/load.py --server-cpu ${absent}: status ${rc}, '${err}'"
echo "ok: bench/load.py refuses a CPU it may not use"
echo "PASS: bench CPUs"
