#!/bin/sh
# Takes a picture of the program's window with a session loaded and the
# play head at a time, under a virtual X server of the window's size:
#   scripts/screenshot.sh BUILD SESSION SECONDS PICTURE.png [OPTIONS...]
# The options go to the program (-G hides the tool windows). The session
# is loaded from a copy beside it, so its relative paths still hold.
set -e
build_dir=$(cd "$1" && pwd)
session_dir=$(cd "$(dirname "$2")" && pwd)
session="$session_dir/$(basename "$2")"
seconds=$3
picture=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
shift 4
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}

copy="$session_dir/.screenshot-$$.toml"
trap 'rm -f "$copy"' EXIT
sed "s|^time = .*|time = $seconds|" "$session" > "$copy"
xvfb-run -a -s "-screen 0 1024x576x24" sh -c '
  program=$1
  copy=$2
  picture=$3
  shift 3
  "$program" "$@" "$copy" &
  pid=$!
  sleep 8
  ffmpeg -v error -y -f x11grab -draw_mouse 0 -video_size 1024x576 -i "$DISPLAY" -frames:v 1 "$picture"
  kill $pid
  wait $pid || true
' screenshot "$build_dir/pelmora" "$copy" "$picture" "$@"
echo "picture: $picture"
