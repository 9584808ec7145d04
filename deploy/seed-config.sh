#!/bin/sh
# Gives a board root (argument; empty for /) what an install must not overwrite: the current
# configuration and the middleware scripts, copied from their factory copies file by file and
# only where the board has no such file yet; the permanent data and log folders, left as they are;
# the home folder where the hardware library keeps the board's uuid.
set -e
korva=${1:-}/opt/korva

copy_missing() {
  [ -d "$1" ] || return 0
  (cd "$1" && find . -type f) | while IFS= read -r f; do
    if [ ! -e "$2/$f" ] && [ ! -L "$2/$f" ]; then
      mkdir -p "$(dirname "$2/$f")"
      cp -p "$1/$f" "$2/$f"
    fi
  done
}

copy_missing "$korva/config/default" "$korva/config/current"
copy_missing "$korva/share/korva/script" "$korva/script"
mkdir -p "$korva/config/permanent" "$korva/log"
mkdir -p "${1:-}/home/korva"
