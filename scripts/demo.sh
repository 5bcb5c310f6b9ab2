#!/bin/sh
# `make demo`, `make demo-music` and `make demo-tracks`: the demo session
# of examples/demo (demo, or music or tracks as the second argument) made with the
# programs of a build tree, in that folder itself, where its strips, its
# soundtrack and its videos live.
set -e
build=${1:-build}
name=${2:-demo}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$build" && pwd)
export PELMORA="$build_dir/pelmora" PELMORA_STRIPS="$build_dir/tools/pelmora-strips"
exec "$source_dir/examples/demo/make-demo.sh" "$name" "$source_dir/examples/demo"
