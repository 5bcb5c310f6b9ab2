#!/bin/sh
# Makes a demo video: generates the demo's keyframe strips when they are
# missing, then records the session unattended and says where the video is.
#
#   make-demo.sh [demo|music|tracks] [FOLDER]
#
# demo is the session demo.toml beside this script; music is music.toml,
# the same zoom coloured by the audio-pulse preset to a beat that is
# generated here too; tracks is tracks.toml, the zoom turning as it goes,
# its glow flashing to that beat. FOLDER (pelmora-demo in the working directory unless
# given) receives a copy of the session and of its colouring, the strips,
# the soundtrack and the video, so an installed demo writes nothing where
# it is installed; given this script's own folder (as `make demo` does in
# the source tree), the session there is rendered as it is.
#
# The programs are $PELMORA and $PELMORA_STRIPS when set, else those of the
# install this script belongs to, else those on the search path.
set -e
me=make-demo
name=${1:-demo}
here=$(cd "$(dirname "$0")" && pwd)
folder=${2:-pelmora-demo}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
case "$name" in
  demo) video=pelmora-demo.mp4 ;;
  music) video=pelmora-music.mp4 ;;
  tracks) video=pelmora-tracks.mp4 ;;
  *) echo "$me: no demo session called '$name' (demo, music or tracks)" >&2; exit 1 ;;
esac

case "$here" in
  */share/pelmora/examples/demo) bin=${here%/share/pelmora/examples/demo}/bin ;;
  *) bin= ;;
esac
program() {
  if [ -n "$bin" ] && [ -x "$bin/$1" ]; then echo "$bin/$1"; else echo "$1"; fi
}
pelmora=${PELMORA:-$(program pelmora)}
strips_program=${PELMORA_STRIPS:-$(program pelmora-strips)}

if ! mkdir -p "$folder" 2>/dev/null || [ ! -w "$folder" ]; then
  echo "$me: cannot write into the folder '$folder'" >&2
  exit 1
fi
folder=$(cd "$folder" && pwd)

# A copy of the session, naming a copy of its colouring beside it (the
# installed session names the installed preset by a path relative to its
# own folder). A copy made earlier is kept, with the edits made to it.
if [ "$folder" != "$here" ] && [ ! -e "$folder/$name.toml" ]; then
  preset=$(sed -n "s|^colour = '\.\./\.\./presets/\([^/']*\)'\$|\1|p" "$here/$name.toml")
  if [ -n "$preset" ] && [ ! -e "$folder/$preset" ]; then
    cp "$here/../../presets/$preset" "$folder/$preset.partial"
    mv "$folder/$preset.partial" "$folder/$preset"
  fi
  sed "s|^colour = '\.\./\.\./presets/|colour = '|" "$here/$name.toml" > "$folder/$name.toml.partial"
  mv "$folder/$name.toml.partial" "$folder/$name.toml"
fi

# The strips are made once; an interrupted run leaves no half directory
# that would pass for a finished one, and strips made with other settings
# (by an older demo) are made again. They hold only the channels that the
# demo's colouring reads, and are as fine as its 640x360 picture needs: one
# texel per pixel takes pi times the diagonal around (2307 texels), and a
# ninth of that along the radius; 6000 iterations resolve the minibrot at
# the end of the zoom.
strips="$folder/demo-strips"
settings="--keyframes 28 --width 2307 --iterations 6000 --channels N,NF,DEX,DEY"
if [ "$(cat "$strips/.settings" 2>/dev/null)" != "$settings" ]; then
  rm -rf "$strips" "$strips.partial"
  # shellcheck disable=SC2086 # the settings are words
  "$strips_program" $settings --output "$strips.partial"
  echo "$settings" > "$strips.partial/.settings"
  mv "$strips.partial" "$strips"
fi

# Ten seconds of a beat at 120 beats a minute: a falling kick on every beat,
# a burst of noise between them, and an arpeggio above.
music="$folder/demo-music.flac"
if [ "$name" != demo ] && [ ! -s "$music" ]; then
  beat="0.7*sin(2*PI*(45+90*exp(-mod(t\,0.5)*30))*mod(t\,0.5))*exp(-mod(t\,0.5)*7)"
  hat="0.18*(random(0)*2-1)*exp(-mod(t+0.25\,0.5)*45)"
  lead="0.22*sin(2*PI*220*pow(2\,(3*mod(floor(t*4)\,4)+5*mod(floor(t/2)\,2))/12)*t)*(0.4+0.6*exp(-mod(t\,0.25)*12))"
  ffmpeg -v error -y -f lavfi -i "aevalsrc=exprs=$beat+$hat+$lead|$beat+$hat+$lead:s=48000:d=10" \
    -c:a flac "$music.partial.flac"
  mv "$music.partial.flac" "$music"
fi

"$pelmora" --record "$folder/$name.toml"
if [ ! -s "$folder/$video" ]; then
  echo "$me: no video was written" >&2
  exit 1
fi
echo "demo video: $folder/$video"
