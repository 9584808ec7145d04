#!/usr/bin/env bash
# Lays out a simulated board and starts the device programs that exist.
set -euo pipefail
BUILD=$1
echo "korva demo: built in $BUILD; no device program is ready to start yet."
