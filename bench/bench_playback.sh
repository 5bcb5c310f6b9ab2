#!/bin/bash
# Playback in the window: the demo zoom at 1920x1080 with 128 samples a
# pixel, Preview at Auto (the default), played in the real program under a
# virtual X server of 1920x1080 for the video's ten seconds. Prints the
# rate readout's figures as the program gives them with --verbose, once a
# second while playing (frames shown over the last second and the level
# they are drawn at), their median over the last six seconds against the
# video's 25 frames a second, and the machine's load beside them.
#
#   bench/bench_playback.sh [BUILD_DIR]
#   SAMPLES=4 SIZE=640x360 bench/bench_playback.sh build
#   TRACKS=1 bench/bench_playback.sh build
#
# With TRACKS=1 the session gets two tracks: the angle turning a whole turn
# over the video, and the first float parameter the colouring declares
# rising and falling (the angle alone when it declares none); compare with
# a run without.
#
# Needs the demo's strips (examples/demo/demo-strips, made by `make demo`
# when missing) and xvfb-run. Take the figures on a quiet machine: the
# load is printed with them.
set -eu
build=$(cd "${1:-build}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
samples=${SAMPLES:-128}
size=${SIZE:-1920x1080}
width=${size%x*}
height=${size#*x}
strips="$source_dir/examples/demo/demo-strips"
if [ ! -d "$strips" ]; then
  xvfb-run -a -s "-screen 0 1920x1080x24" "$source_dir/scripts/demo.sh" "$build" > /dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-bench-playback-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The demo session, bigger, with more samples, playing from the start.
sed -e "s|^input = 'demo-strips'|input = '$strips'|" \
    -e "s|^colour = '../../presets/|colour = '$source_dir/presets/|" \
    -e "s|^samples = .*|samples = $samples|" \
    -e "s|^width = .*|width = $width|" -e "s|^height = .*|height = $height|" \
    -e "s|^playing = false|playing = true|" \
    -e "s|^output = .*|output = '$work/unused.mp4'|" \
    "$source_dir/examples/demo/demo.toml" > "$work/playback.toml"
if [ "${TRACKS:-0}" = 1 ]; then
  colouring="$source_dir/presets/$(sed -n "s|^colour = '../../presets/\(.*\)'|\1|p" "$source_dir/examples/demo/demo.toml")"
  param=$(sed -n 's|^uniform float \([A-Za-z_][A-Za-z0-9_]*\); *// *param.*|\1|p' "$colouring" | head -1)
  {
    echo "[tracks]"
    echo "angle = [ { t = 0.0, value = 0.0, interpolation = 'Cubic' }, { t = 1.0, value = 360.0 } ]"
    if [ -n "$param" ]; then
      echo "'param.$param' = [ { t = 0.0, value = 0.0 }, { t = 0.5, value = 1.0, interpolation = 'Cubic' }, { t = 1.0, value = 0.0 } ]"
    fi
  } >> "$work/playback.toml"
  echo "tracks: angle${param:+ and param.$param}"
fi
mkdir -p "$work/config/pelmora"
printf '[window]\nwidth = 1920\nheight = 1080\n' > "$work/config/pelmora/layout.toml"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Ten seconds of video and the start-up; the program is ended after that.
XDG_CONFIG_HOME="$work/config" timeout -s TERM 25 xvfb-run -a -s "-screen 0 1920x1080x24" \
  "$build/pelmora" --verbose "$work/playback.toml" 2> "$work/err" || true
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

grep -E 'playback: |preview: |Playback stopped|stopped at the end' "$work/err" | sed 's/^pelmora: debug: window: //' || true
rates=$(sed -n 's/.*playback: \([0-9.]*\) fps.*/\1/p' "$work/err")
if [ -z "$rates" ]; then
  echo "no rate readout: the program said" >&2
  grep -v ': debug: ' "$work/err" | tail -5 >&2
  exit 1
fi
echo "$rates" | tail -6 | sort -n | awk -v size="$size" -v samples="$samples" \
  -v n="$(nproc)" -v before="$load_before" -v after="$load_after" '
  { r[NR] = $1 }
  END {
    m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "playback of the demo at %s, %d samples, Preview Auto: median %.1f fps over the last %d seconds (goal >= 25)\n",
      size, samples, m, NR
    printf "%d processors, load %s before, %s after\n", n, before, after
  }'
