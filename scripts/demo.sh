#!/bin/sh
# Renders the demo session (examples/demo/demo.toml) to a video: generates
# the demo keyframe strips when they are missing, then records the session
# unattended and says where the video is.
set -e
build=${1:-build}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$build" && pwd)
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}

# The strips are made once; an interrupted run leaves no half directory
# that would pass for a finished one.
strips="$build_dir/demo-strips"
if [ ! -d "$strips" ]; then
  rm -rf "$strips.partial"
  "$build_dir/tools/pelmora-strips" --keyframes 28 --width 512 --output "$strips.partial"
  mv "$strips.partial" "$strips"
fi

# The session's paths are relative to a build directory one level below
# the source tree; for a build directory elsewhere, a copy with the source
# tree's paths made absolute is used.
session="$source_dir/examples/demo/demo.toml"
if [ "$(cd "$build_dir/.." && pwd)" != "$source_dir" ]; then
  sed "s|'\.\./|'$source_dir/|" "$session" > "$build_dir/demo.toml"
  session="$build_dir/demo.toml"
fi

cd "$build_dir"
"$build_dir/pelmora" --record "$session"
if [ ! -s pelmora-demo.mp4 ]; then
  echo "demo: no video was written" >&2
  exit 1
fi
echo "demo video: $build_dir/pelmora-demo.mp4"
