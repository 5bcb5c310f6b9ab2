#!/bin/sh
# Starts pelmora and shows its interface for a few seconds.
set -e
build=${1:-build}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
timeout 5 "$build/pelmora" || [ $? -eq 124 ]
