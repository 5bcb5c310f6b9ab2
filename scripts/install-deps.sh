#!/bin/sh
# Installs the Debian packages pelmora needs to build, test and run its demo;
# does nothing when they are all present.
set -e
packages="build-essential cmake pkg-config git
  libglfw3-dev libepoxy-dev libegl-dev libgles-dev libimgui-dev libopenexr-dev libimath-dev
  libfftw3-dev libtomlplusplus-dev zlib1g-dev libdeflate-dev libsdl2-dev libsndfile1-dev libaubio-dev libasound2-dev
  libboost-dev libgtest-dev googletest libxtst-dev
  ffmpeg mkvtoolnix p7zip-full xvfb xauth libgl1-mesa-dri libegl-mesa0 clang
  parallel slurm-wlm munge
  help2man lintian dpkg-dev man-db groff-base"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends $missing
