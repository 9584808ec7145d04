#!/usr/bin/env bash
# Lays out a simulated board in <build>/board from the factory tree in config/ and starts the
# device programs that exist on it, with recording stubs in place of the system tools.
#   tools/demo.sh <build> [--check]
# --check starts everything, waits for the first system status on ROS 2 and stops again.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
shift
CHECK=0
for a in "$@"; do
  case "$a" in
    --check) CHECK=1 ;;
    *) echo "usage: ./korva demo [--check]" >&2; exit 2 ;;
  esac
done
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BOARD=$BUILD/board
LOGS=$BUILD/demo-logs
ROS2=$BUILD/bin/ros2

# Loopback only, and a domain of our own so the demo does not meet other ROS 2 programs.
export ROS_LOCALHOST_ONLY=1
export ROS_DOMAIN_ID=${ROS_DOMAIN_ID:-77}

# ---- the board root: a fresh copy every run ----
rm -rf "$BOARD"
mkdir -p "$BOARD" "$LOGS"
cp -a "$ROOT/config/." "$BOARD/"
ln -s /proc "$BOARD/proc"
for led in led-nuv led-user; do
  mkdir -p "$BOARD/sys/class/leds/$led"
  echo 255 >"$BOARD/sys/class/leds/$led/brightness"
done
mkdir -p "$BOARD/sys/class/thermal/thermal_zone0"
echo 48250 >"$BOARD/sys/class/thermal/thermal_zone0/temp"
mkdir -p "$BOARD/home/korva" "$BOARD/opt/korva/log" "$BOARD/etc"
echo 6b6f72766164656d6f626f6172643031 >"$BOARD/etc/machine-id"

# The names the programs will choose (the framework's rules for a "default" name space).
TYPE=$(sed -n 2p "$BOARD/opt/korva/config/permanent/hardware.vmx" | tr '[:upper:]' '[:lower:]')
NS=$(awk '$1 == "name_space:" { print $2; exit }' "$BOARD/opt/korva/config/current/manager/launch_config_manager.yaml")
if [ "$NS" = default ]; then
  case "$TYPE" in
    imu | camera | servo | servo2 | zrw | w4k | radar | jfz | k8 | sonar) NS=id001 ;;
    *) NS=x$(awk -F: '/^Serial/ { gsub(/[ \t]/, "", $2); print $2 }' /proc/cpuinfo) ;;
  esac
fi

PIDS=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap stop_all EXIT

# Starts a program on the board with the stubs first on PATH; its output goes to LOGS.
start() {
  local name=$1
  shift
  env KORVA_ROOT="$BOARD" PATH="$ROOT/sim/stubs/bin:$PATH" "$@" >"$LOGS/$name.log" 2>&1 &
  PIDS+=($!)
}

wait_for_line() {  # file text seconds
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# ---- system program ----
SYS_NODE=korva_${TYPE}_${NS}_nuv_sys
SYS_TOPIC=/korva/$TYPE/$NS/status
start korva_nuv_system "$BUILD/bin/korva_nuv_system"
if ! wait_for_line "$LOGS/korva_nuv_system.log" "NUV System Ready" 15; then
  echo "korva demo: korva_nuv_system did not become ready; its output:" >&2
  cat "$LOGS/korva_nuv_system.log" >&2
  exit 1
fi

if [ "$CHECK" = 1 ]; then
  out=$(timeout 20 "$ROS2" topic echo "$SYS_TOPIC" --once 2>&1 || true)
  if grep -q "CPU usage" <<<"$out"; then
    echo "korva demo --check: first status received on $SYS_TOPIC"
    exit 0
  fi
  echo "korva demo --check: no status on $SYS_TOPIC within 20 s" >&2
  echo "$out" >&2
  cat "$LOGS/korva_nuv_system.log" >&2
  exit 1
fi

cat <<EOF

Korva demo board: $BOARD (device type $TYPE, name space $NS, ROS_DOMAIN_ID $ROS_DOMAIN_ID)
Program output in $LOGS/, system tool calls in $BOARD/stub-calls.log

  korva_nuv_system   node /$SYS_NODE
                     status topic $SYS_TOPIC
                     browser WebSocket ws://127.0.0.1:5530 (DeviceSystemStatus every 100 ms)

In another terminal:
  export ROS_LOCALHOST_ONLY=1 ROS_DOMAIN_ID=$ROS_DOMAIN_ID
  $ROS2 topic echo $SYS_TOPIC
  $ROS2 param set /$SYS_NODE frequency 5

Ctrl-C stops the demo.
EOF
wait
