#!/bin/sh
# Builds the palette reader's libFuzzer target with clang and runs it for a
# bounded time (seconds, default 60). Usage: scripts/fuzz-qwp.sh [seconds] [build-dir]
set -eu
seconds=${1:-60}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${2:-$source_dir/build/fuzz}
mkdir -p "$build_dir/corpus"
cxx=${CLANGXX:-clang++}
# shellcheck disable=SC2046
"$cxx" -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$source_dir/src/core" $(pkg-config --cflags epoxy) \
  "$source_dir/tests/fuzz/fuzz_qwp.cc" "$source_dir/src/core/qwp.cc" \
  $(pkg-config --libs epoxy) -o "$build_dir/fuzz_qwp"
# The working corpus grows in the build directory; the seeds stay as written.
exec "$build_dir/fuzz_qwp" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -print_final_stats=1 -dict="$source_dir/tests/fuzz/qwp.dict" "$build_dir/corpus" "$source_dir/tests/fuzz/corpus"
