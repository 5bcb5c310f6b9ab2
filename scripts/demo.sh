#!/bin/sh
# Renders a demo session to a video: generates the demo keyframe strips
# when they are missing, then records the session unattended and says where
# the video is. The session is examples/demo/demo.toml, or with "music" as
# the second argument examples/demo/music.toml: the same zoom coloured by
# presets/audio-pulse.glsl to a beat that is generated here too. The
# sessions' paths are relative to their own folder, where the strips, the
# soundtrack and the videos live.
set -e
build=${1:-build}
name=${2:-demo}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$build" && pwd)
demo_dir="$source_dir/examples/demo"
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
case "$name" in
  demo) video="$demo_dir/pelmora-demo.mp4" ;;
  music) video="$demo_dir/pelmora-music.mp4" ;;
  *) echo "demo: no demo session called $name (demo or music)" >&2; exit 1 ;;
esac

# The strips are made once; an interrupted run leaves no half directory
# that would pass for a finished one, and strips made with other settings
# (by an older demo) are made again. They hold only the channels that the
# demo's colouring reads, and are as fine as its 640x360 picture needs: one
# texel per pixel takes pi times the diagonal around (2307 texels), and a
# ninth of that along the radius; 6000 iterations resolve the minibrot at
# the end of the zoom.
strips="$demo_dir/demo-strips"
settings="--keyframes 28 --width 2307 --iterations 6000 --channels N,NF,DEX,DEY"
if [ "$(cat "$strips/.settings" 2>/dev/null)" != "$settings" ]; then
  rm -rf "$strips" "$strips.partial"
  # shellcheck disable=SC2086 # the settings are words
  "$build_dir/tools/pelmora-strips" $settings --output "$strips.partial"
  echo "$settings" > "$strips.partial/.settings"
  mv "$strips.partial" "$strips"
fi

# Ten seconds of a beat at 120 beats a minute: a falling kick on every beat,
# a burst of noise between them, and an arpeggio above.
music="$demo_dir/demo-music.flac"
if [ "$name" = music ] && [ ! -s "$music" ]; then
  beat="0.7*sin(2*PI*(45+90*exp(-mod(t\,0.5)*30))*mod(t\,0.5))*exp(-mod(t\,0.5)*7)"
  hat="0.18*(random(0)*2-1)*exp(-mod(t+0.25\,0.5)*45)"
  lead="0.22*sin(2*PI*220*pow(2\,(3*mod(floor(t*4)\,4)+5*mod(floor(t/2)\,2))/12)*t)*(0.4+0.6*exp(-mod(t\,0.25)*12))"
  ffmpeg -v error -y -f lavfi -i "aevalsrc=exprs=$beat+$hat+$lead|$beat+$hat+$lead:s=48000:d=10" \
    -c:a flac "$music.partial.flac"
  mv "$music.partial.flac" "$music"
fi

"$build_dir/pelmora" --record "$demo_dir/$name.toml"
if [ ! -s "$video" ]; then
  echo "demo: no video was written" >&2
  exit 1
fi
echo "demo video: $video"
