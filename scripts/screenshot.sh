#!/bin/sh
# Takes a picture of the program's window with a session loaded and the
# play head at a time, under a virtual X server of the window's size:
#   scripts/screenshot.sh BUILD SESSION SECONDS PICTURE.png [OPTIONS...]
# The options go to the program (-G hides the tool windows). The session's
# relative paths are taken from the build directory, as the demo sessions'
# are.
set -e
build_dir=$(cd "$1" && pwd)
session=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
seconds=$3
picture=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
shift 4
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}

sed "s|^time = .*|time = $seconds|; s|'\.\./|'$(cd "$build_dir/.." && pwd)/|" "$session" > "$build_dir/screenshot.toml"
cd "$build_dir"
xvfb-run -a -s "-screen 0 1024x576x24" sh -c '
  picture=$1
  shift
  ./pelmora "$@" screenshot.toml &
  program=$!
  sleep 8
  ffmpeg -v error -y -f x11grab -draw_mouse 0 -video_size 1024x576 -i "$DISPLAY" -frames:v 1 "$picture"
  kill $program
  wait $program || true
' screenshot "$picture" "$@"
rm -f "$build_dir/screenshot.toml"
echo "picture: $picture"
