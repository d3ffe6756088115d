#!/usr/bin/env bash
# A fuzz target that fails must fail what runs it: the corpus replay that `make test` runs, and
# fuzz/run.sh behind `make fuzz`. Runs the replay linked with a target that fails on chosen inputs
# (tests/scripts/failing_target.cc), and fuzz/run.sh on stand-in targets, each a script that
# passes, exits 1 or aborts.
#
# Usage: fuzz_failures_test.sh <fuzz/run.sh> <failing replay binary>
# Exit status: 0 pass, anything else a failure (reason printed).
set -u
set -o pipefail

here="$(cd -- "$(dirname -- "$(readlink -f -- "$0")")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../testing/netns_lib.sh
source "${here}/../testing/netns_lib.sh"

[[ $# -eq 2 ]] || { echo "usage: $0 <fuzz/run.sh> <failing replay binary>" >&2; exit 2; }
run_sh="$(readlink -f -- "$1")"
replay="$(readlink -f -- "$2")"
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-fuzz-failures-test.XXXXXX")" || fail "cannot make a work directory"
trap 'rm -rf -- "${work_dir}"' EXIT

# The replay. Each row: label, the inputs of the corpus (blank-separated, each also its file's
# name; "-" for an empty corpus), whether the replay must pass, and what its standard error must
# name ("-" for nothing).
replay_cases=(
  "inputs that pass|fine other|pass|-"
  "an input that aborts among passing ones|fine abort-1 other|fail|abort-1"
  "an input that exits 1|exit-1|fail|-"
  "an empty corpus|-|fail|-"
)
for row in "${replay_cases[@]}"; do
  IFS='|' read -r label inputs want names <<<"${row}"
  corpus="${work_dir}/corpus-${label// /-}"
  mkdir -p -- "${corpus}" || fail "cannot make ${corpus}"
  if [[ "${inputs}" != - ]]; then
    for input in ${inputs}; do printf '%s' "${input}" >"${corpus}/${input}"; done
  fi
  "${replay}" "${corpus}" >"${work_dir}/replay.out" 2>"${work_dir}/replay.err"
  rc=$?
  case "${want}" in
    pass) [[ ${rc} -eq 0 ]] || fail "replay, ${label}: status ${rc}, want 0: $(cat "${work_dir}/replay.err")" ;;
    fail) [[ ${rc} -ne 0 ]] || fail "replay, ${label}: status 0, want a failure" ;;
  esac
  if [[ "${names}" != - ]]; then
    grep -q -- "${names}" "${work_dir}/replay.err" ||
      fail "replay, ${label}: standard error does not name ${names}: $(cat "${work_dir}/replay.err")"
  fi
  echo "ok: replay, ${label}: status ${rc}"
done

# fuzz/run.sh on stand-in targets, run where it finds them already built.
bin="${work_dir}/bin"
mkdir -p -- "${bin}" || fail "cannot make ${bin}"
printf '#!/bin/sh\necho "#2 DONE cov: 1 ft: 1"\nexit 0\n' >"${bin}/passing_fuzz"
printf '#!/bin/sh\necho "==1== ERROR: a check failed"\nexit 1\n' >"${bin}/exiting_fuzz"
printf '#!/bin/sh\nkill -ABRT $$\n' >"${bin}/aborting_fuzz"
chmod +x -- "${bin}"/* || fail "cannot make the stand-ins executable"

# Each row: label, FUZZ_JOBS, the targets, the status wanted, and the failed targets its last
# line must list ("-" for none).
run_cases=(
  "one target that passes|1|passing_fuzz|0|-"
  "one target that exits 1|1|exiting_fuzz|1|exiting_fuzz"
  "one target that aborts|1|aborting_fuzz|1|aborting_fuzz"
  "two failing among three, one at a time|1|aborting_fuzz passing_fuzz exiting_fuzz|1|aborting_fuzz exiting_fuzz"
  "two failing among three, two at a time|2|exiting_fuzz passing_fuzz aborting_fuzz|1|aborting_fuzz exiting_fuzz"
)
for row in "${run_cases[@]}"; do
  IFS='|' read -r label jobs targets want_rc want_failed <<<"${row}"
  rm -rf -- "${work_dir}/out"
  # shellcheck disable=SC2086  # the targets are words
  FUZZ_BIN_DIR="${bin}" FUZZ_OUT_DIR="${work_dir}/out" FUZZ_JOBS="${jobs}" \
    "${run_sh}" 1 ${targets} >"${work_dir}/run.out" 2>"${work_dir}/run.err"
  rc=$?
  [[ ${rc} -eq ${want_rc} ]] ||
    fail "fuzz/run.sh, ${label}: status ${rc}, want ${want_rc}: $(cat "${work_dir}/run.err")"
  last="$(tail -n 1 "${work_dir}/run.err")"
  if [[ "${want_failed}" == - ]]; then
    [[ "${last}" == *"no target failed"* ]] || fail "fuzz/run.sh, ${label}: last line '${last}'"
  else
    [[ "${last}" == *"targets failed: ${want_failed}" ]] ||
      fail "fuzz/run.sh, ${label}: last line '${last}', want the failed targets '${want_failed}'"
  fi
  echo "ok: fuzz/run.sh, ${label}: status ${rc}"
done

"${run_sh}" 0 >/dev/null 2>&1
rc=$?
[[ ${rc} -eq 2 ]] || fail "fuzz/run.sh 0: status ${rc}, want 2 (a usage error)"
echo "ok: fuzz/run.sh, a time of 0 seconds: status 2"
echo "PASS: fuzz failures"
