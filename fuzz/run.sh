#!/usr/bin/env bash
# Builds every fuzz target as a libFuzzer binary (clang, with ASan and UBSan) through CMake's
# QOR_FUZZ option, and fuzzes each for the given number of seconds from its committed corpus.
#
# Usage: fuzz/run.sh [SECONDS] [TARGET...]     (default: 60 seconds, every target)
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

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQOR_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in fuzz/*_fuzz.cc; do targets+=("$(basename "$source" .cc)"); done
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null

mkdir -p "$build/artifacts"
for name in "${targets[@]}"; do
  work="$build/corpus/$name"
  mkdir -p "$work" "fuzz/corpus/$name"
  dict=()
  [[ -f "fuzz/$name.dict" ]] && dict=(-dict="fuzz/$name.dict")
  if [[ $minimise -eq 1 ]]; then
    # Adds to the committed corpus only the campaign's inputs that cover something new; the
    # named seeds and regression cases already there stay as they are.
    before=$(ls "fuzz/corpus/$name" | wc -l)
    "$build/$name" -merge=1 "${dict[@]}" "fuzz/corpus/$name" "$work" 2>/dev/null
    echo "== $name: $before inputs, now $(ls "fuzz/corpus/$name" | wc -l)" >&2
    continue
  fi
  echo "== $name: fuzzing for ${seconds}s" >&2
  "$build/$name" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$work" "fuzz/corpus/$name"
done
