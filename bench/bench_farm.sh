#!/bin/bash
# The farm on this machine: one 640x360 session of 20 s at 25 fps with four
# samples a pixel, recorded whole by pelmora and by pelmora-farm with two and
# with four jobs at once. Prints wall and processor seconds (user + system
# of every process each run started, ffmpeg included). No goal: llvmpipe
# already spreads one draw over every processor, so on this machine the farm
# gains little; the figures show what the splitting and the join cost.
#
#   bench/bench_farm.sh [BUILD_DIR]
#
# Pinned machines: k machines of c cores simulated by disjoint sets of
# processors (machine m has processors m*c ... m*c+c-1), each job slot
# pinned to its own set by a wrapper given as --pelmora (taskset). The job
# is a 1280x720, 25 fps, 20 s, 4-sample zoom with a soundtrack; T1 is the
# whole recording on one machine, Tk the farm's wall time on k machines
# (pelmora-farm -j k), the efficiency T1 / (k * Tk). Beside them, as shares
# of the k * Tk slot-seconds: the segments' start-up (to their first frame
# drawn), the imbalance (slots idle while another still renders) and the
# plan and join (no segment running). Goal: for three machines of 5 cores,
# efficiency >= 0.92 against the contended T1 below (the farm's own
# losses); the efficiency against T1 alone is printed beside it. Take the
# figures on a quiet machine (uptime).
#
# The simulated machines share this host's memory bandwidth and caches,
# which separate machines do not: for k > 1 the whole recording is also
# timed on each of the k machines at once (the contended T1), and the
# efficiency is given against it too, which leaves the farm's own costs.
# PER_SLOT=n renders n segments per job slot instead of the farm's default.
# ROUNDS=n repeats the whole set n times, interleaved so that a slow spell
# of the machine falls on every row alike, and ends with the medians.
#
#   bench/bench_farm.sh --pinned [BUILD_DIR]
#   MACHINES="1 2 3" CORES=5 SECONDS_LONG=20 ROUNDS=3 bench/bench_farm.sh --pinned build
#
# The join: the same 720p job rendered once by pelmora-farm -j JOBS (3),
# then its join timed against a bare FFmpeg concat of the same segments and
# the same encoded soundtrack (stream copy, fast start), each the median of
# RUNS (5) runs taken in turn. Goal: pelmora-farm --join at most 1.5 times
# the bare concat.
#
#   bench/bench_farm.sh --join [BUILD_DIR]
set -eu
pinned= join=
if [ "${1:-}" = --pinned ]; then
  pinned=1
  shift
elif [ "${1:-}" = --join ]; then
  pinned=1 join=1
  shift
fi
build=$(cd "${1:-build}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-bench-farm-XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

if [ -n "$pinned" ]; then
  width=1280 height=720 keyframes=${KEYFRAMES:-24} strip_width=4614 depth=${DEPTH:-14}
else
  width=640 height=360 keyframes=12 strip_width=512 depth=10
fi
length=${SECONDS_LONG:-20}
"$build/tools/pelmora-strips" --output "$work/strips" --keyframes "$keyframes" --width "$strip_width" \
  --iterations "${ITERATIONS:-2000}" --quiet
ffmpeg -v error -f lavfi -i "sine=frequency=330:sample_rate=48000:duration=$length" -ac 2 -y "$work/tone.wav"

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
Z = $depth
interpolation = 'Linear'
[output]
ffmpeg = 'ffmpeg'
width = $width
height = $height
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

if [ -z "$pinned" ]; then
  echo "640x360, 4 samples, 20 s at 25 fps (500 frames), $(nproc) processors"
  measure "pelmora --record" "$work/whole.mp4" \
    "$build/pelmora" -G --record "$(session whole "$work/whole.mp4")"
  for jobs in ${JOBS:-2 4}; do
    measure "pelmora-farm -j $jobs" "$work/farm-$jobs.mp4" \
      "$build/pelmora-farm" -j "$jobs" "$(session "farm-$jobs" "$work/farm-$jobs.mp4")"
  done
  exit 0
fi

now() { date +%s.%N; }

# [The join]
if [ -n "$join" ]; then
  jobs=${JOBS:-3} runs=${RUNS:-5}
  file=$(session join "$work/join.mp4")
  echo "${width}x${height}, 4 samples, $length s at 25 fps, soundtrack; rendered once by pelmora-farm -j $jobs;" \
    "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/pelmora-farm" -j "$jobs" "$file" > "$work/render.log" 2>&1 || {
    echo "the render failed:" >&2
    tail -5 "$work/render.log" >&2
    exit 1
  }
  segments=$(sed -n 's/.*joined [0-9]* frames from \([0-9]*\) segments.*/\1/p' "$work/render.log")
  folder=$work/join.mp4.segments
  for segment in "$folder"/frames-*.mp4; do
    echo "file '$segment'"
  done > "$work/bare.ffconcat"
  bare() {
    ffmpeg -v error -nostdin -f concat -safe 0 -i "$work/bare.ffconcat" -i "$folder/soundtrack.mp4" -map 0:v -map 1:a \
      -c copy -movflags +faststart -y "$work/bare.mp4"
  }
  farm_join() { "$build/pelmora-farm" --join --segments "$segments" "$file" 2> "$work/join.log"; }
  # seconds COMMAND: its wall time.
  seconds() {
    local start end
    start=$(now)
    "$@" || {
      echo "$1 failed" >&2
      cat "$work/join.log" >&2
      exit 1
    }
    end=$(now)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
  }
  median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  # One of each first, so that both read the files from the cache.
  seconds farm_join > /dev/null
  seconds bare > /dev/null
  : > "$work/farm.times"
  : > "$work/bare.times"
  for ((r = 0; r < runs; ++r)); do
    seconds farm_join >> "$work/farm.times"
    seconds bare >> "$work/bare.times"
  done
  t_farm=$(median < "$work/farm.times") t_bare=$(median < "$work/bare.times")
  printf '%-44s %6.3f s\n' "pelmora-farm --join, $segments segments" "$t_farm"
  printf '%-44s %6.3f s\n' "bare ffmpeg concat of the same files" "$t_bare"
  awk -v a="$t_farm" -v b="$t_bare" -v n="$runs" \
    'BEGIN { printf "join / bare concat %.2f (median of %d; goal <= 1.5)\n", a / b, n }'
  echo "    $(du -sh "$folder" | cut -f1) of segments; $(tail -1 "$work/join.log")"
  exit 0
fi

# [Pinned machines]
cores=${CORES:-5}
machines=${MACHINES:-1 2 3}
rounds=${ROUNDS:-1}
for k in $machines; do
  if [ $((k * cores)) -gt "$(nproc)" ]; then
    echo "$k machines of $cores cores need $((k * cores)) processors; this one has $(nproc)" >&2
    exit 1
  fi
done

# The wrapper: takes the first free machine of $work/machines (one lock
# each), pins pelmora to its processors and notes, per run, the machine,
# its start and end and the start-up pelmora reports at debug level.
cat > "$work/pinned-pelmora" <<WRAPPER
#!/bin/bash
k=\$(cat "$work/machines")
for ((m = 0; m < k; ++m)); do
  exec {lock}> "$work/machine-\$m.lock"
  if flock -n "\$lock"; then
    start=\$(date +%s.%N)
    taskset -c \$((m * $cores))-\$((m * $cores + $cores - 1)) "$build/pelmora" --verbose "\$@" 2> "$work/run-\$\$.err"
    status=\$?
    end=\$(date +%s.%N)
    startup=\$(sed -n 's/.*start-up: first frame drawn at \\([0-9.]*\\) s.*/\\1/p' "$work/run-\$\$.err" | head -1)
    grep -v ': debug: ' "$work/run-\$\$.err" >&2
    echo "\$m \$start \$end \${startup:-0}" >> "$work/runs.txt"
    exit \$status
  fi
  exec {lock}>&-
done
echo "pinned-pelmora: no free machine of \$k" >&2
exit 1
WRAPPER
chmod +x "$work/pinned-pelmora"

# run LABEL K COMMAND...: wall seconds into $wall; the runs into runs.txt.
run_timed() {
  local label=$1 k=$2
  shift 2
  echo "$k" > "$work/machines"
  : > "$work/runs.txt"
  local start end
  start=$(now)
  "$@" > "$work/$label.log" 2>&1 || {
    echo "$label failed:" >&2
    tail -5 "$work/$label.log" >&2
    exit 1
  }
  end=$(now)
  wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')
  farm_start=$start farm_end=$end
}

# contended K: the whole recording on each of K machines at once, for the
# median wall of one into $wall. The simulated machines share this host's
# memory and caches, so each draws more slowly beside the others than
# alone: that is what a segment meets, and what separate machines do not.
contended() {
  local k=$1 m walls=()
  echo "$k" > "$work/machines"
  : > "$work/runs.txt"
  for ((m = 0; m < k; ++m)); do
    ( s=$(now); "$work/pinned-pelmora" -G --record "$(session "alone-$m" "$work/alone-$m.mp4")" \
        > "$work/alone-$m.log" 2>&1 || exit 1
      e=$(now); awk -v s="$s" -v e="$e" 'BEGIN { printf "%.2f\n", e - s }' > "$work/alone-$m.wall" ) &
  done
  wait
  # A run that failed has no time: the row would be meaningless.
  for ((m = 0; m < k; ++m)); do
    if [ ! -s "$work/alone-$m.wall" ]; then
      echo "the whole recording on machine $m of $k at once failed:" >&2
      tail -5 "$work/alone-$m.log" >&2
      exit 1
    fi
  done
  wall=$(cat "$work"/alone-*.wall | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  rm -f "$work"/alone-*
}

# median VALUES...: the middle one (the lower of the two middle ones).
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "${width}x${height}, 4 samples, $length s at 25 fps, soundtrack; machines of $cores cores pinned by taskset;" \
  "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg); $rounds round(s)"
declare -A t1k_of tk_of
t1s=()
for ((round = 1; round <= rounds; ++round)); do
  [ "$rounds" -eq 1 ] || echo "round $round, load $(cut -d' ' -f1-3 /proc/loadavg)"
  run_timed whole 1 "$work/pinned-pelmora" -G --record "$(session whole "$work/whole.mp4")"
  t1=$wall
  t1s+=("$t1")
  printf '%-34s T1 %7.1f s   (%s frames)\n' "whole recording, 1 machine" "$t1" "$(frames "$work/whole.mp4")"
  for k in $machines; do
    t1k=$t1
    if [ "$k" -gt 1 ]; then
      contended "$k"
      t1k=$wall
      printf '%-34s T1 %7.1f s   (one of %d whole recordings at once, one per machine)\n' \
        "whole recording, $k contended" "$t1k" "$k"
    fi
    # Each round renders afresh: a run finds an earlier run's segments.
    rm -rf "$work/farm-$k.mp4" "$work/farm-$k.mp4.segments"
    run_timed "farm-$k" "$k" "$build/pelmora-farm" -j "$k" ${PER_SLOT:+--segments $((PER_SLOT * k))} \
      --pelmora "$work/pinned-pelmora" "$(session "farm-$k" "$work/farm-$k.mp4")"
    # Shares of the k * Tk slot-seconds.
    awk -v k="$k" -v tk="$wall" -v t1="$t1" -v t1k="$t1k" -v s="$farm_start" -v e="$farm_end" \
      -v label="pelmora-farm -j $k, $k machines" -v segs="$(grep -c . "$work/runs.txt")" '
      { busy[$1] += $3 - $2; up += $4; if (first == "" || $2 < first) first = $2; if ($3 > last) last = $3 }
      END {
        slots = k * tk; max = 0
        for (m = 0; m < k; ++m) if (busy[m] > max) max = busy[m]
        idle = 0
        for (m = 0; m < k; ++m) idle += max - busy[m]
        printf "%-34s Tk %7.1f s   efficiency %.2f (%.2f against the contended T1%s)   %d segments; start-up %.0f %%, imbalance %.0f %%, plan %.0f %% and join %.0f %%\n",
          label, tk, t1 / slots, t1k / slots, goal(k, t1k / slots), segs, 100 * up / slots, 100 * idle / slots,
          100 * k * (first - s) / slots, 100 * k * (e - last) / slots
      }
      function goal(k, e) {
        return k == 3 ? (e >= 0.92 ? "; goal >= 0.92 holds" : "; goal >= 0.92 MISSED") : ""
      }' "$work/runs.txt"
    grep -h "joined .* frames" "$work/farm-$k.log" | sed 's/^/    /'
    t1k_of[$k]+="$t1k "
    tk_of[$k]+="$wall "
  done
done

[ "$rounds" -gt 1 ] || exit 0
t1=$(median "${t1s[@]}")
echo "medians of $rounds rounds:"
printf '%-34s T1 %7.1f s\n' "whole recording, 1 machine" "$t1"
for k in $machines; do
  # shellcheck disable=SC2086
  t1k=$(median ${t1k_of[$k]}) tk=$(median ${tk_of[$k]})
  [ "$k" -eq 1 ] && t1k=$t1
  awk -v k="$k" -v t1="$t1" -v t1k="$t1k" -v tk="$tk" -v label="pelmora-farm -j $k, $k machines" 'BEGIN {
    e = t1k / (k * tk)
    printf "%-34s Tk %7.1f s   efficiency %.2f (%.2f against the contended T1 of %.1f s%s)\n", label, tk, t1 / (k * tk),
      e, t1k, k == 3 ? (e >= 0.92 ? "; goal >= 0.92 holds" : "; goal >= 0.92 MISSED") : "" }'
done
