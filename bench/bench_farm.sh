#!/bin/bash
# The farm on this machine: one 640x360 session of 20 s at 25 fps with four
# samples a pixel, recorded whole by pelmora and by pelmora-farm with two and
# with four jobs at once. Prints wall and processor seconds (user + system
# of every process each run started, ffmpeg included). No goal: llvmpipe
# already spreads one draw over every processor, so on this machine the farm
# gains little; the figures show what the splitting and the join cost.
#
#   bench/bench_farm.sh [BUILD_DIR]
set -eu
build=$(cd "${1:-build}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-bench-farm-XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

"$build/tools/pelmora-strips" --output "$work/strips" --keyframes 12 --width 512 --quiet
ffmpeg -v error -f lavfi -i sine=frequency=330:sample_rate=48000:duration=20 -ac 2 -y "$work/tone.wav"

# session NAME OUTPUT
session() {
  cat > "$work/$1.toml" <<TOML
[audio]
type = 'soundtrack'
path = '$work/tone.wav'
time = 0.0
speed = 1.0
volume = 1.0
mute = true
loop = false
playing = false
[input]
input = '$work/strips'
vram_override = false
channels = ['B', 'DEX', 'DEY', 'G', 'N', 'NF', 'R', 'T']
reverse = true
flip = false
invert = false
layers = 16
[colour]
colour = '$source_dir/presets/cycling-waves.glsl'
watch = false
samples = 4
shutter = 0.5
[[timeline.timeline]]
t = 0.0
Z = 0.0
interpolation = 'Linear'
[[timeline.timeline]]
t = 1.0
Z = 10.0
interpolation = 'Linear'
[output]
ffmpeg = 'ffmpeg'
width = 640
height = 360
fps = 25.0
advanced = false
twopass = false
pass1 = ''
pass2 = ''
output = '$2'
overwrite = true
video_crf = 20
audio_kbps = 192.0
TOML
  echo "$work/$1.toml"
}

frames() {
  ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1"
}

# measure LABEL OUTPUT COMMAND...: one line of figures.
measure() {
  local label=$1 output=$2
  shift 2
  local TIMEFORMAT="%R %U %S"
  local figures
  figures=$( { time "$@" > "$work/$label.log" 2>&1; } 2>&1 ) || {
    echo "$label failed:" >&2
    tail -5 "$work/$label.log" >&2
    exit 1
  }
  set -- $figures
  printf '%-28s wall %7.1f s   processor %7.1f s   (%s frames)\n' "$label" "$1" "$(awk -v u="$2" -v s="$3" 'BEGIN { print u + s }')" \
    "$(frames "$output")"
}

echo "640x360, 4 samples, 20 s at 25 fps (500 frames), $(nproc) processors"
measure "pelmora --record" "$work/whole.mp4" \
  "$build/pelmora" -G --record "$(session whole "$work/whole.mp4")"
for jobs in ${JOBS:-2 4}; do
  measure "pelmora-farm -j $jobs" "$work/farm-$jobs.mp4" \
    "$build/pelmora-farm" -j "$jobs" "$(session "farm-$jobs" "$work/farm-$jobs.mp4")"
done
