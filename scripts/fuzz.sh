#!/bin/sh
# Builds the libFuzzer targets of the core (session loading, CSV import,
# parameter annotations) with clang and runs one of them for a bounded time
# (seconds, default 60).
# Usage: scripts/fuzz.sh session|csv|params [seconds] [build-dir]
set -eu
name=${1:?usage: scripts/fuzz.sh session|csv|params [seconds] [build-dir]}
seconds=${2:-60}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${3:-$source_dir/build/fuzz-core}
case $name in
  session|csv|params) ;;
  *) echo "scripts/fuzz.sh: no fuzz target named '$name'" >&2; exit 1 ;;
esac
flags="-g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=None -DPELMORA_FUZZ=ON \
  -DCMAKE_C_COMPILER="${CLANG:-clang}" -DCMAKE_CXX_COMPILER="${CLANGXX:-clang++}" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build_dir" --target "fuzz_$name" -j "${JOBS:-6}"
mkdir -p "$build_dir/corpus-$name"
# No sound device is wanted; the working corpus grows in the build
# directory and the seeds stay as written.
SDL_AUDIODRIVER=dummy exec "$build_dir/fuzz_$name" -max_total_time="$seconds" -max_len=262144 -timeout=10 \
  -rss_limit_mb=4096 -print_final_stats=1 -dict="$source_dir/tests/fuzz/$name.dict" \
  "$build_dir/corpus-$name" "$source_dir/tests/fuzz/corpus-$name"
