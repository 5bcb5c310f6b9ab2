#!/bin/bash
# The start-up of a recording: one frame recorded as a farm segment
# (pelmora -G --frames F-F --record), pinned to CORES processors, on strips
# of the sizes a video needs: 1280x720 wants strips 4614 wide (one texel per
# pixel of the flat view), 3840x2160 strips 13842 wide. Sixteen layers of
# all eight channels, the colouring cycling-waves, four samples a pixel.
# Prints, per size, the median wall time of RUNS runs beside the goal
# (<= 0.9 s at 720p, <= 6 s at 4K on 5 cores) and beside the floor that
# bench_startup_floor measures on the same processors: a GL context and the
# window's strips decoded by the program's own reader with nothing else
# running, which no start-up gets below. Then the start-up stamps of the
# median run (pelmora --verbose).
#
#   bench/bench_startup.sh [BUILD_DIR]            720p only
#   SIZES="720p 4k" bench/bench_startup.sh build   both; 4K needs ~12 GB free
#   CORES=5 RUNS=5 KEYFRAMES=20 bench/bench_startup.sh build
#
# The strips are made once per size with few iterations (quick to make;
# decoding them costs about what deeper ones do); STRIPS_CACHE=DIR keeps them
# in DIR for the next run. PELMORA=PROGRAM times another build of pelmora
# on the same strips (a before and after). Take the figures on a quiet
# machine (uptime): the load is printed with them. Most of what the
# program spends beyond the floor is the system handing out fresh memory
# page by page (the textures, the strips being decoded, the output ring)
# and taking it back at the end; on Linux,
# GLIBC_TUNABLES=glibc.malloc.hugetlb=1 bench/bench_startup.sh build times
# the program with that memory in large pages (the first line says which
# and the system's setting).
set -eu
build=$(cd "${1:-build}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
cores=${CORES:-5}
runs=${RUNS:-5}
sizes=${SIZES:-720p}
keyframes=${KEYFRAMES:-20}
work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-bench-startup-XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
if [ "$cores" -gt "$(nproc)" ]; then
  echo "$cores cores asked for; this machine has $(nproc)" >&2
  exit 1
fi

# session NAME STRIPS WIDTH HEIGHT: the session file's path. A segment
# carries no sound, so silence of the video's length will do; every setting
# not named keeps its default (all eight channels, Reverse, 16 layers).
session() {
  cat > "$work/$1.toml" <<TOML
audio = { type = 'silence', duration = 20.0 }
input = { input = '$2' }
colour = { colour = '$source_dir/presets/cycling-waves.glsl', samples = 4 }
timeline = { timeline = [ { t = 0.0, Z = 0.0, interpolation = 'Linear' },
                          { t = 1.0, Z = $((keyframes - 16)), interpolation = 'Linear' } ] }
output = { width = $3, height = $4, fps = 25.0, output = '$work/$1.mp4', overwrite = true }
TOML
  echo "$work/$1.toml"
}

pages="pages of the system's size"
case ${GLIBC_TUNABLES:-} in
  *glibc.malloc.hugetlb=1*) pages="large pages asked for" ;;
esac
if [ -r /sys/kernel/mm/transparent_hugepage/enabled ]; then
  pages="$pages (transparent huge pages: $(sed 's/.*\[\(.*\)\].*/\1/' /sys/kernel/mm/transparent_hugepage/enabled))"
fi
echo "start-up of a 1-frame segment pinned to $cores cores (taskset -c 0-$((cores - 1))), median of $runs runs;" \
  "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg); $pages"
for size in $sizes; do
  case $size in
    720p) width=1280 height=720 strip_width=4614 goal=0.9 ;;
    4k) width=3840 height=2160 strip_width=13842 goal=6.0 ;;
    *) echo "unknown size $size (720p or 4k)" >&2; exit 1 ;;
  esac
  iterations=${ITERATIONS:-500}
  strips="${STRIPS_CACHE:-$work}/strips-$size-$keyframes-$iterations"
  if [ ! -f "$strips/done" ]; then
    rm -rf "$strips"
    "$build/tools/pelmora-strips" --output "$strips" --keyframes "$keyframes" --width "$strip_width" \
      --iterations "$iterations" --quiet
    touch "$strips/done"
  fi
  file=$(session "$size" "$strips" "$width" "$height")
  # A frame past the first: its window is read where it is, as a farm
  # segment's is.
  frame=250
  : > "$work/walls-$size"
  for ((r = 0; r < runs; ++r)); do
    start=$(date +%s.%N)
    taskset -c "0-$((cores - 1))" "${PELMORA:-$build/pelmora}" -G --verbose --frames "$frame-$frame" \
      --output "$work/$size-segment.mp4" --record "$file" 2> "$work/run-$size-$r.err" || {
      echo "$size run $r failed:" >&2
      grep -v ': debug: ' "$work/run-$size-$r.err" | tail -5 >&2
      exit 1
    }
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" -v r="$r" 'BEGIN { printf "%.3f %d\n", e - s, r }' >> "$work/walls-$size"
  done
  median=$(sort -n "$work/walls-$size" | awk '{ w[NR] = $1; r[NR] = $2 } END { m = int((NR + 1) / 2); print w[m], r[m] }')
  set -- $median
  taskset -c "0-$((cores - 1))" "$build/bench/bench_startup_floor" "$strips" 16 "$cores" "$runs" > "$work/floor-$size"
  floor=$(sed -n 's/^  floor: context + decoding *\([0-9.]*\) s$/\1/p' "$work/floor-$size")
  printf '%-5s %dx%d, strips %dx%d: wall %.2f s; goal <= %s s, floor %s s; runs %s\n' "$size" "$width" "$height" \
    "$strip_width" "$((strip_width / 9))" "$1" "$goal" "${floor:-?}" "$(sort -n "$work/walls-$size" | cut -d' ' -f1 | tr '\n' ' ')"
  sed -n '2,$s/^/  /p' "$work/floor-$size"
  echo "  stamps of the median run:"
  sed -n 's/^pelmora: debug: \(program: start-up: \|input: \|colour: \)/    /p' "$work/run-$size-$2.err"
done
