#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer (plus ASan and UBSan) and runs each for the
# given number of seconds, starting from its committed seed corpus. New inputs go to a work
# directory; crashes are left as crash-* files in fuzz/ for turning into regression cases.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz
mkdir -p "$build" fuzz/corpus-work
# The parsers need no networking; leaving out the Asio users keeps the build small.
srcs=$(find src -name '*.cc' ! -path src/main.cc ! -path src/http/server.cc ! -path src/http/connection.cc ! -path src/http/listener.cc ! -path src/server/server.cc | sort)
flags=(-std=c++20 -O1 -g -Isrc -fsanitize=fuzzer,address,undefined -DASIO_STANDALONE
       -DQOR_IMDS_VERSION=\"fuzz\")
for target in fuzz/*_fuzz.cc; do
  name=$(basename "$target" .cc)
  echo "== $name: building" >&2
  clang++ "${flags[@]}" "$target" $srcs -o "$build/$name" -lcrypto -lpthread
  mkdir -p "fuzz/corpus-work/$name"
  dict=()
  [[ -f "fuzz/$name.dict" ]] && dict=(-dict="fuzz/$name.dict")
  echo "== $name: fuzzing for ${seconds}s" >&2
  "$build/$name" "${dict[@]}" -max_total_time="$seconds" -artifact_prefix=fuzz/ \
    "fuzz/corpus-work/$name" "fuzz/corpus/$name"
done
