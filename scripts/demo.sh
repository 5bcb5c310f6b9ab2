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
# that would pass for a finished one, and strips made with other settings
# (by an older demo) are made again. They hold only the channels that the
# demo's colouring reads, and are as fine as its 640x360 picture needs: one
# texel per pixel takes pi times the diagonal around (2307 texels), and a
# ninth of that along the radius; 6000 iterations resolve the minibrot at
# the end of the zoom.
strips="$build_dir/demo-strips"
settings="--keyframes 28 --width 2307 --iterations 6000 --channels N,NF,DEX,DEY"
if [ "$(cat "$strips/.settings" 2>/dev/null)" != "$settings" ]; then
  rm -rf "$strips" "$strips.partial"
  # shellcheck disable=SC2086 # the settings are words
  "$build_dir/tools/pelmora-strips" $settings --output "$strips.partial"
  echo "$settings" > "$strips.partial/.settings"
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
