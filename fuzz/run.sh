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
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/fuzz

minimise=0
if [[ "${1:-}" == "--minimise" ]]; then
  minimise=1
  shift
  seconds=0
else
  seconds=${1:-60}
  shift || true
fi

cmake --preset fuzz >/dev/null
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in fuzz/*_fuzz.cc; do targets+=("$(basename "$source" .cc)"); done
fi
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}" >/dev/null

mkdir -p "$build/artifacts" "$build/logs"
campaign() {
  local name=$1 work="$build/corpus/$1" dict=()
  mkdir -p "$work" "fuzz/corpus/$name"
  [[ -f "fuzz/$name.dict" ]] && dict=(-dict="fuzz/$name.dict")
  if [[ $minimise -eq 1 ]]; then
    # Adds to the committed corpus only the campaign's inputs that cover something new; the
    # named seeds and regression cases already there stay as they are.
    local before
    before=$(find "fuzz/corpus/$name" -maxdepth 1 -type f | wc -l)
    "$build/fuzz/$name" -merge=1 "${dict[@]}" "fuzz/corpus/$name" "$work" 2>/dev/null
    echo "== $name: $before inputs, now $(find "fuzz/corpus/$name" -maxdepth 1 -type f | wc -l)" >&2
    return
  fi
  echo "== $name: fuzzing for ${seconds}s, log in $build/logs/$name.log" >&2
  "$build/fuzz/$name" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$work" "fuzz/corpus/$name" \
    >"$build/logs/$name.log" 2>&1 || echo "== $name: FAILED, see $build/logs/$name.log" >&2
  { grep -E 'cov:' "$build/logs/$name.log" | tail -n 1; grep -E '^stat::' "$build/logs/$name.log"; } | sed "s/^/  $name: /" >&2 || true
}

# FUZZ_JOBS targets at a time (default 1; 2 fits a 2-core machine).
jobs=${FUZZ_JOBS:-1}
for name in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  campaign "$name" &
done
wait
