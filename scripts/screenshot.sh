#!/bin/sh
# Takes a picture of the program's window with a session loaded and the
# play head at a time, under a virtual X server of the window's size:
#   scripts/screenshot.sh BUILD SESSION SECONDS PICTURE.png [OPTIONS...]
# The options go to the program (-G hides the tool windows). The window is
# 1280 x 720 unless SIZE says otherwise (SIZE=1920x1080), with the default
# layout: the program reads its layout from a config folder of its own here,
# never the user's. The session is loaded from a copy beside it, so its
# relative paths still hold.
set -e
build_dir=$(cd "$1" && pwd)
session_dir=$(cd "$(dirname "$2")" && pwd)
session="$session_dir/$(basename "$2")"
seconds=$3
picture=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
shift 4
size=${SIZE:-1280x720}
width=${size%x*}
height=${size#*x}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}

copy="$session_dir/.screenshot-$$.toml"
config=$(mktemp -d)
trap 'rm -f "$copy"; rm -rf "$config"' EXIT
sed "s|^time = .*|time = $seconds|" "$session" > "$copy"
mkdir -p "$config/pelmora"
printf '[window]\nwidth = %s\nheight = %s\n' "$width" "$height" > "$config/pelmora/layout.toml"
export XDG_CONFIG_HOME="$config"
xvfb-run -a -s "-screen 0 ${width}x${height}x24" sh -c '
  program=$1
  copy=$2
  picture=$3
  size=$4
  shift 4
  "$program" "$@" "$copy" &
  pid=$!
  sleep 8
  ffmpeg -v error -y -f x11grab -draw_mouse 0 -video_size "$size" -i "$DISPLAY" -frames:v 1 "$picture"
  kill $pid
  wait $pid || true
' screenshot "$build_dir/pelmora" "$copy" "$picture" "$size" "$@"
echo "picture: $picture"
