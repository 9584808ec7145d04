#!/usr/bin/env bash
# The Depends of a cross-built package: the shlibs entry of every library its ELF files need and
# the packages do not bring themselves.
# usage: cross-depends.sh SHLIBS_FILE OWN_LIBRARY_DIR DIR...
set -euo pipefail
shlibs=$1 own=$2
shift 2
# readelf fails on the files that are not ELF: only what it prints matters.
{ find "$@" -type f -exec readelf -d {} + 2>/dev/null || true; } | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort -u |
while read -r so; do
  [ -e "$own/$so" ] && continue
  # dpkg's two ways of naming a library: libfoo.so.1 and libfoo-1.so
  if [[ $so =~ ^(.*)\.so\.(.*)$ ]] || [[ $so =~ ^(.*)-([0-9].*)\.so$ ]]; then
    name=${BASH_REMATCH[1]} ver=${BASH_REMATCH[2]}
  else
    echo "cross-depends: $so is no versioned library" >&2
    exit 1
  fi
  dep=$(awk -v n="$name" -v v="$ver" '$1 == n && $2 == v { $1 = ""; $2 = ""; sub(/^ +/, ""); print; exit }' "$shlibs")
  [ -n "$dep" ] || { echo "cross-depends: no package names $so" >&2; exit 1; }
  echo "$dep"
done | sort -u | paste -sd, | sed 's/,/, /g'
