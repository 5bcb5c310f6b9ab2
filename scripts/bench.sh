#!/bin/sh
# Runs every benchmark and prints its figures.
set -e
build=${1:-build}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
# Benchmarks that drive the installed programs as a person would are
# scripts: bench/bench_*.sh, given the build directory.
for b in "$(dirname "$0")"/../bench/bench_*.sh; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$build"
done
