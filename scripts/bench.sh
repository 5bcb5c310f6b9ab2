#!/bin/sh
# Runs every benchmark and prints its figures.
set -e
build=${1:-build}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
