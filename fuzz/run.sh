#!/usr/bin/env bash
# Builds every fuzz target as a libFuzzer binary (clang, with ASan and UBSan) through the fuzz
# CMake preset (QOR_FUZZ, in build/fuzz), and fuzzes each for the given number of seconds from
# its committed corpus.
#
# Usage: fuzz/run.sh [SECONDS] [TARGET...]     (default: 60 seconds, every target; FUZZ_JOBS=2
#                                              runs two targets at a time)
#        fuzz/run.sh --minimise [TARGET...]    adds what a campaign found that covers something
#                                              new to fuzz/corpus/
#
# New inputs go to build/fuzz/corpus/TARGET, crash and leak files to build/fuzz/artifacts/, never
# into the source tree; a crash is turned into a named regression case by hand.
#
# Exit status: 0 when every target ran its time without a crash, a leak or a failed check; 1 when
# any did (each is named, with its log), and the build's status when the build failed.
# Environment: JOBS (build parallelism, default nproc), FUZZ_JOBS (targets at a time, default 1),
#              FUZZ_BIN_DIR (run the targets already built there instead of building them; the
#              self-test of this script uses it), FUZZ_OUT_DIR (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_OUT_DIR:-build/fuzz}

minimise=0
if [[ "${1:-}" == "--minimise" ]]; then
  minimise=1
  shift
  seconds=0
else
  seconds=${1:-60}
  shift || true
  if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [SECONDS] [TARGET...] | --minimise [TARGET...]" >&2
    exit 2
  fi
fi

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in fuzz/*_fuzz.cc; do targets+=("$(basename "$source" .cc)"); done
fi
if [[ -n "${FUZZ_BIN_DIR:-}" ]]; then
  bin=$FUZZ_BIN_DIR
else
  bin=build/fuzz/fuzz
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${JOBS:-$(nproc)}" --target "${targets[@]}" >/dev/null
fi

mkdir -p "$out/artifacts" "$out/logs"
failed=$(mktemp -d "${TMPDIR:-/tmp}/qor-fuzz.XXXXXX")
trap 'rm -rf "$failed"' EXIT

# Runs one target; a failure leaves a file named after it in $failed, since the campaigns run in
# the background and their own statuses are collected only one at a time.
campaign() {
  local name=$1 work="$out/corpus/$1" log="$out/logs/$1.log" dict=() seeds=()
  mkdir -p "$work"
  [[ -f "fuzz/$name.dict" ]] && dict=(-dict="fuzz/$name.dict")
  if [[ $minimise -eq 1 ]]; then
    # Adds to the committed corpus only the campaign's inputs that cover something new; the
    # named seeds and regression cases already there stay as they are.
    local before
    mkdir -p "fuzz/corpus/$name"
    before=$(find "fuzz/corpus/$name" -maxdepth 1 -type f | wc -l)
    if ! "$bin/$name" -merge=1 "${dict[@]}" "fuzz/corpus/$name" "$work" >"$log" 2>&1; then
      echo "== $name: FAILED while merging, see $log" >&2
      touch "$failed/$name"
      return
    fi
    echo "== $name: $before inputs, now $(find "fuzz/corpus/$name" -maxdepth 1 -type f | wc -l)" >&2
    return
  fi
  [[ -d "fuzz/corpus/$name" ]] && seeds=("fuzz/corpus/$name")
  echo "== $name: fuzzing for ${seconds}s, log in $log" >&2
  if ! "$bin/$name" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$name-" "$work" "${seeds[@]}" >"$log" 2>&1; then
    echo "== $name: FAILED, see $log and $out/artifacts/$name-*" >&2
    touch "$failed/$name"
  fi
  { grep -E 'cov:' "$log" | tail -n 1; grep -E '^stat::' "$log"; } | sed "s/^/  $name: /" >&2 || true
}

# FUZZ_JOBS targets at a time (default 1; 2 fits a 2-core machine).
jobs=${FUZZ_JOBS:-1}
for name in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  { campaign "$name" || touch "$failed/$name"; } &
done
wait

mapfile -t failures < <(find "$failed" -mindepth 1 -printf '%f\n' | sort)
if ((${#failures[@]} > 0)); then
  echo "fuzz: ${#failures[@]} of ${#targets[@]} targets failed: ${failures[*]}" >&2
  exit 1
fi
echo "fuzz: no target failed (of ${#targets[@]})" >&2
