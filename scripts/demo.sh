#!/bin/sh
# Renders the demo session (examples/demo/demo.toml) to a video: generates
# the demo keyframe strips when they are missing, then records the session
# unattended and says where the video is. The session's paths are relative
# to its own folder, where the strips and the video live.
set -e
build=${1:-build}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$build" && pwd)
demo_dir="$source_dir/examples/demo"
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}

# The strips are made once; an interrupted run leaves no half directory
# that would pass for a finished one.
strips="$demo_dir/demo-strips"
if [ ! -d "$strips" ]; then
  rm -rf "$strips.partial"
  "$build_dir/tools/pelmora-strips" --keyframes 28 --width 512 --output "$strips.partial"
  mv "$strips.partial" "$strips"
fi

"$build_dir/pelmora" --record "$demo_dir/demo.toml"
if [ ! -s "$demo_dir/pelmora-demo.mp4" ]; then
  echo "demo: no video was written" >&2
  exit 1
fi
echo "demo video: $demo_dir/pelmora-demo.mp4"
