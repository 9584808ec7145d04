#!/usr/bin/env bash
# Lays out a simulated board of one device type in <build>/board/<type> from the factory tree
# in config/ and starts its manager, with recording stubs in place of the system tools. The
# manager starts the system program and the board's programs with systemctl, whose stub runs
# the unit scripts declared below (sim/stubs/README.md).
#   tools/demo.sh <build> [type] [--check]
# --check starts everything, waits for the board's first output on ROS 2 and stops again.
# --sim-only lays out the board and starts its simulators but none of its programs (whoever
# runs it starts the unit scripts in $BOARD/sim/units itself, e.g. the footprint benchmark).
#
# A board type is a file tools/demo.d/<type>.sh (lib.sh holds the helpers they share). It may
# define:
#   demo_layout       adds the type's simulated hardware and files to $BOARD
#   demo_simulators   starts simulators with `start NAME COMMAND...`
#   demo_units        declares the type's program units with `unit UNIT COMMAND...`
#   demo_ready        succeeds once every command of the type's banner will act (the device
#                     answered), waited for before the banner and the check
#   demo_check        succeeds once the type's first output is seen (for --check)
#   demo_banner       prints the type's part of the banner
# Only one board runs at a time: the device programs' browser ports are fixed. A lock on
# <build>/board keeps a second demo from laying out its board over the running one.
# --help lists the types; --validate only checks the arguments and that no demo runs (./korva
# does so before it builds).
set -euo pipefail
BUILD=$1
shift
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TYPES=$(cd "$ROOT/tools/demo.d" && for f in *.sh; do [ "$f" = lib.sh ] || printf '%s ' "${f%.sh}"; done)
TYPES=${TYPES% }
usage() {
  echo "usage: ./korva demo [type] [--check] [--sim-only]"
  echo "  type: one of $TYPES (default servo)"
  echo "  --check     start the board, wait for its first output, stop again"
  echo "  --sim-only  lay out the board and start its simulators only"
}
CHECK=0
SIM_ONLY=0
VALIDATE=0
TYPE=
for a in "$@"; do
  case "$a" in
    -h | --help) usage; exit 0 ;;
    --check) CHECK=1 ;;
    --sim-only) SIM_ONLY=1 ;;
    --validate) VALIDATE=1 ;;
    -*) usage >&2; exit 2 ;;
    *) TYPE=$a ;;
  esac
done
TYPE=${TYPE:-servo}
case " $TYPES " in
  *" $TYPE "*) ;;
  *) echo "korva demo: unknown board type '$TYPE' ($TYPES)" >&2; exit 2 ;;
esac

# One demo at a time, whatever its type. The lock's descriptor is closed for everything the demo
# starts, so it goes with this script; the file names the holder.
LOCK_FILE=$BUILD/board/.demo.lock
take_lock() {
  mkdir -p "$BUILD/board"
  exec {LOCK_FD}>>"$LOCK_FILE"
  if ! flock -n "$LOCK_FD"; then
    local holder
    holder=$(cat "$LOCK_FILE" 2>/dev/null || true)
    echo "korva demo: a demo board is already running (${holder:-unknown}); stop it with Ctrl-C first" >&2
    exit 1
  fi
}
if [ "$VALIDATE" = 1 ]; then
  if [ -d "$BUILD/board" ]; then
    take_lock
    exec {LOCK_FD}>&-
  fi
  exit 0
fi
BUILD=$(cd "$BUILD" && pwd)
LOCK_FILE=$BUILD/board/.demo.lock
take_lock
echo "type $TYPE, pid $$, board $BUILD/board/$TYPE" >"$LOCK_FILE"
BOARD=$BUILD/board/$TYPE
LOGS=$BUILD/demo-logs/$TYPE
ROS2=$BUILD/bin/ros2
UNITS=$BOARD/sim/units
# The board simulator: a unit `env LD_PRELOAD=$SIM_BOARD PROGRAM...` runs PROGRAM on the devices
# $BOARD/sim/board.yaml names (demo_layout writes it; format in sim/board/README.md).
SIM_BOARD=$BUILD/lib/libkorva_sim_board.so
for f in demo_layout demo_simulators demo_units demo_ready demo_check demo_banner; do eval "$f() { :; }"; done
# shellcheck source=tools/demo.d/lib.sh
. "$ROOT/tools/demo.d/lib.sh"
TYPE_FILE=$ROOT/tools/demo.d/$TYPE.sh
# shellcheck source=/dev/null
[ -f "$TYPE_FILE" ] && . "$TYPE_FILE"

# Loopback only, and a domain of our own so the demo does not meet other ROS 2 programs.
export ROS_LOCALHOST_ONLY=1
export ROS_DOMAIN_ID=${ROS_DOMAIN_ID:-77}

# Every program the demo starts has the board root in its environment: that finds them all,
# whether or not a pid file names them. $1 is an extended regular expression for the root.
board_pids() {
  { grep -lzxE "KORVA_ROOT=$1" /proc/[0-9]*/environ 2>/dev/null || true; } | cut -d/ -f3
}
alive() {  # pid: running, not a zombie
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}
# Ends the given processes: TERM, then KILL what is left after 10 s.
end_pids() {
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  local pid i
  for ((i = 0; i < 100; i++)); do
    for pid in "$@"; do alive "$pid" && break; pid=; done
    [ -z "$pid" ] && return 0
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
}
ere_quote() { sed 's/[][\\.*^$+?(){}|]/\\&/g' <<<"$1"; }
BOARD_RE=$(ere_quote "$BOARD")

# ---- the board root: a fresh copy every run ----
# With the lock held, whatever still runs on a board of this build is a leftover (of a demo
# that was killed): it would hold the ports the programs are about to open.
leftovers=$(board_pids "$(ere_quote "$BUILD/board")/[^/]+")
if [ -n "$leftovers" ]; then
  for pid in $leftovers; do
    name=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n 1 || true)
    echo "korva demo: stopping ${name##*/} (pid $pid), left over from an earlier demo" >&2
  done
  # shellcheck disable=SC2086
  end_pids $leftovers
fi
rm -rf "$BOARD" "$LOGS"
mkdir -p "$BOARD" "$LOGS" "$UNITS"
cp -a "$ROOT/config/." "$BOARD/"
# The version the build installs, from where the build takes it.
sed -n 's/^project(korva VERSION \([0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt" >"$BOARD/opt/korva/version.vmx"
sed -i "2s/.*/$TYPE/" "$BOARD/opt/korva/config/permanent/hardware.vmx"
ln -s /proc "$BOARD/proc"
for led in led-nuv led-user; do
  mkdir -p "$BOARD/sys/class/leds/$led"
  echo 255 >"$BOARD/sys/class/leds/$led/brightness"
done
mkdir -p "$BOARD/sys/class/thermal/thermal_zone0"
echo 48250 >"$BOARD/sys/class/thermal/thermal_zone0/temp"
mkdir -p "$BOARD/home/korva" "$BOARD/opt/korva/log" "$BOARD/etc" "$BOARD/opt/korva/script"
# The board's ROS 2 environment scripts, one per distribution, on the demo's own domain: the units
# read the one of the distribution in effect, and a save edits it, as on a board.
for distro in humble jazzy; do
  printf 'export ROS_DOMAIN_ID="%s"\nexport RMW_IMPLEMENTATION="rmw_fastrtps_cpp"\n' "$ROS_DOMAIN_ID" \
    >"$BOARD/opt/korva/script/env_$distro.sh"
done
echo 6b6f72766164656d6f626f6172643031 >"$BOARD/etc/machine-id"

# The names the programs will choose (the framework's rules for a "default" name space).
NS=$(awk '$1 == "name_space:" { print $2; exit }' "$BOARD/opt/korva/config/current/manager/launch_config_manager.yaml")
if [ "$NS" = default ]; then
  case "$TYPE" in
    imu | camera | servo | servo2 | zrw | w4k | radar | jfz | k8 | sonar) NS=id001 ;;
    *) NS=x$(awk -F: '/^Serial/ { gsub(/[ \t]/, "", $2); print $2 }' /proc/cpuinfo) ;;
  esac
fi

# The manager first, since it starts units, and waited for; then every unit whose pid file
# exists or appears (side by side: each takes its time to stop), and whatever else still runs on
# the board, until nothing is left.
stop_board() {
  set +e  # a stop that fails goes on with the next
  unit_ctl stop korva-nuv-manager.service
  local f pids end=$((SECONDS + 30))
  while :; do
    for f in "$BOARD"/sim/run/*.pid; do
      [ -f "$f" ] && unit_ctl stop "$(basename "$f" .pid)" &
    done
    wait
    pids=$(board_pids "$BOARD_RE")
    [ -z "$pids" ] && ! compgen -G "$BOARD/sim/run/*.pid" >/dev/null && return 0
    if [ $SECONDS -ge $end ]; then
      # shellcheck disable=SC2086
      kill -KILL $pids 2>/dev/null || true
      return 0
    fi
    # shellcheck disable=SC2086
    end_pids $pids
  done
}

PIDS=()
STOPPING=0
stop_all() {
  [ "$STOPPING" = 0 ] || return 0
  STOPPING=1
  trap - EXIT
  [ -n "${1:-}" ] && echo "korva demo: stopping the board" >&2
  # A Ctrl-C now would cut the stop short and leave programs running: the stop runs in the
  # background with the signals ignored from its start (a trapped one would be reset there),
  # and `wait` returns for each signal, so wait again until the stop has ended.
  trap '' INT TERM
  stop_board &
  local stopper=$!
  trap 'echo "korva demo: stopping the board, please wait" >&2' INT TERM
  reap $stopper
  [ ${#PIDS[@]} = 0 ] || kill -TERM "${PIDS[@]}" 2>/dev/null || true
  reap "${PIDS[@]}"
  PIDS=()
}
reap() {
  local pid rc
  for pid in "$@"; do
    while kill -0 "$pid" 2>/dev/null; do
      rc=0
      wait "$pid" 2>/dev/null || rc=$?
      [ $rc = 127 ] && break
    done
  done
  return 0
}
trap 'stop_all Ctrl-C; exit 130' INT
trap 'stop_all TERM; exit 143' TERM
trap stop_all EXIT

# Starts a program on the board with the stubs first on PATH; its output goes to LOGS. In a
# session of its own, as the units are: Ctrl-C reaches the demo, which stops the programs before
# the simulated hardware they still use while they stop.
start() {
  local name=$1
  shift
  setsid env KORVA_ROOT="$BOARD" KORVA_UNIT_LOGS="$LOGS" PATH="$ROOT/sim/stubs/bin:$PATH" "$@" \
    >"$LOGS/$name.log" 2>&1 {LOCK_FD}>&- &
  PIDS+=($!)
}

# Declares a program unit: an executable script $UNITS/UNIT that runs COMMAND on the board
# (what the service manager would start for that unit name).
unit() {
  local name=$1
  shift
  {
    echo '#!/usr/bin/env bash'
    printf 'export KORVA_ROOT=%q PATH=%q ROS_LOCALHOST_ONLY=1 ROS_DOMAIN_ID=%q KORVA_STUB_LOG=%q\n' \
      "$BOARD" "$ROOT/sim/stubs/bin:$PATH" "$ROS_DOMAIN_ID" "$BOARD/stub-calls.log"
    # The environment script of the distribution in effect, as the board's units read it; the
    # demo's traffic stays on loopback whatever the script says.
    printf '. %q\nexport ROS_LOCALHOST_ONLY=1\n' "$BUILD/deploy/unit-env.sh"
    printf 'exec'
    printf ' %q' "$@"
    echo
  } >"$UNITS/$name"
  chmod +x "$UNITS/$name"
}

# Starts, through the unit runner, every declared unit that the manager left alone (units that
# are no device program of the board's type).
start_other_units() {
  local u
  for u in "$UNITS"/*; do
    [ -x "$u" ] || continue
    [ -f "$BOARD/sim/run/$(basename "$u").pid" ] && continue
    unit_ctl start "$(basename "$u")"
  done
}

# systemctl of the stubs' unit runner, as the manager calls it.
unit_ctl() {
  KORVA_ROOT="$BOARD" KORVA_UNIT_LOGS="$LOGS" KORVA_STUB_LOG=/dev/null "$ROOT/sim/stubs/bin/systemctl" "$@" {LOCK_FD}>&-
}

# Every program unit serves its browser port before the banner claims it; a port another
# program holds stops the demo with that program's own words.
wait_for_browser_ports() {
  local u name log end
  for u in "$UNITS"/korva-nuv-*.service; do
    name=$(basename "$u" .service)
    log=$LOGS/$name.log
    end=$((SECONDS + 20))
    until grep -q " GUI Ready: " "$log" 2>/dev/null; do
      if grep -q "^Korva Web Socket .*: cannot listen" "$log" 2>/dev/null || [ $SECONDS -ge $end ]; then
        echo "korva demo: ${name//-/_} does not serve its browser port; its output:" >&2
        tail -n 20 "$log" >&2
        exit 1
      fi
      sleep 0.1
    done
  done
}

wait_for_line() {  # file text seconds
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

demo_layout
unit korva-nuv-manager.service "$BUILD/bin/korva_nuv_manager"
unit korva-nuv-system.service "$BUILD/bin/korva_nuv_system"
# Every board has the reset button: the daemon on a simulated GPIO chip 7 of its own.
cat >"$BOARD/sim/button.yaml" <<'EOB'
devices:
  - kind: gpio
    path: /dev/gpiochip7
    lines: 16
  - kind: button
    chip: /dev/gpiochip7
    line: 8
EOB
unit korva-btn-reset-irq.service env LD_PRELOAD="$SIM_BOARD" KORVA_SIM_BOARD=/sim/button.yaml \
  "$BUILD/bin/korva-btn-reset-irq"
demo_units

# ---- simulators, then the manager, which starts the system program and the board's own
# programs through systemctl (the stub's unit runner) ----
demo_simulators
if [ "$SIM_ONLY" = 1 ]; then
  echo "korva demo: simulators running; units in $UNITS"
  wait
  exit 0
fi
# A spare receiver for the probe commands of the banner, on a port no program of the board
# opens (a port has one reader).
PROBE_PORT=/dev/ttyUSB0
start_serving sim-nmea-probe "$PROBE_PORT" "$BUILD/bin/sim_nmea_receiver" --protocol erinome --root "$BOARD" \
  --port "$PROBE_PORT"
SYS_NODE=korva_${TYPE}_${NS}_nuv_sys
SYS_TOPIC=/korva/$TYPE/$NS/status
MAN_NODE=korva_${TYPE}_${NS}_nuv_man
WS=$BUILD/bin/korva-ws
# Through the unit runner, so that restarting it later (see the banner) replaces this one.
unit_ctl start korva-nuv-manager.service
if ! wait_for_line "$LOGS/korva-nuv-manager.log" "NUV Manager Ready" 20; then
  echo "korva demo: korva_nuv_manager did not become ready; its output:" >&2
  cat "$LOGS/korva-nuv-manager.log" >&2
  exit 1
fi
if ! wait_for_line "$LOGS/korva-nuv-system.log" "NUV System Ready" 15; then
  echo "korva demo: korva_nuv_system did not become ready; its output:" >&2
  cat "$LOGS/korva-nuv-system.log" "$LOGS/korva-nuv-manager.log" >&2
  exit 1
fi
start_other_units
wait_for_browser_ports
if ! demo_ready; then
  echo "korva demo: the $TYPE board's device did not come up; its programs' output:" >&2
  tail -n 30 "$LOGS"/*.log >&2
  exit 1
fi

# Every wait below stays in the terminal's process group (timeout --foreground), so that a
# Ctrl-C ends it at once rather than when its time is up.
if [ "$CHECK" = 1 ]; then
  out=$(timeout --foreground 20 "$ROS2" topic echo "$SYS_TOPIC" --once 2>&1 || true)
  if ! grep -q "CPU usage" <<<"$out"; then
    echo "korva demo --check: no status on $SYS_TOPIC within 20 s" >&2
    echo "$out" >&2
    cat "$LOGS/korva-nuv-system.log" >&2
    exit 1
  fi
  echo "korva demo --check: first status received on $SYS_TOPIC"
  out=$(timeout --foreground 10 "$WS" 5400 DeviceManagerCommand 'command: "STATUS"' --count 1 2>&1 || true)
  if ! grep -q STATUSDONE <<<"$out"; then
    echo "korva demo --check: no STATUS reply from the manager on port 5400" >&2
    echo "$out" >&2
    cat "$LOGS/korva-nuv-manager.log" >&2
    exit 1
  fi
  echo "korva demo --check: STATUS answered by the manager on port 5400"
  if ! out=$(KORVA_ROOT="$BOARD" timeout --foreground 10 "$BUILD/bin/probe_gnss_erinome_ping" "$PROBE_PORT" 2>&1); then
    echo "korva demo --check: probe_gnss_erinome_ping found no receiver on $PROBE_PORT" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "korva demo --check: probe_gnss_erinome_ping answered on $PROBE_PORT"
  if ! demo_check; then
    echo "korva demo --check: the $TYPE board's programs gave no output; their logs:" >&2
    tail -n 30 "$LOGS"/*.log >&2
    exit 1
  fi
  exit 0
fi

cat <<EOF

Korva demo board: $BOARD (device type $TYPE, name space $NS, ROS_DOMAIN_ID $ROS_DOMAIN_ID)
Program output in $LOGS/, system tool calls in $BOARD/stub-calls.log
Other boards: ./korva demo {${TYPES// /|}}

  korva_nuv_manager  node /$MAN_NODE (started first; switches the units below through systemctl)
                     services /korva/$TYPE/$NS/{reboot,restartNUVServices,standby}
                     browser WebSocket ws://127.0.0.1:5400 (one DeviceManagerStatus per DeviceManagerCommand)

  korva_nuv_system   node /$SYS_NODE
                     status topic $SYS_TOPIC
                     browser WebSocket ws://127.0.0.1:5530 (DeviceSystemStatus every 100 ms)

In another terminal:
  export ROS_LOCALHOST_ONLY=1 ROS_DOMAIN_ID=$ROS_DOMAIN_ID
  $ROS2 topic echo $SYS_TOPIC
  $ROS2 param set /$SYS_NODE frequency 5
  $WS 5400 DeviceManagerCommand 'command: "STATUS"' --count 1

  Probe tools on this board (KORVA_ROOT points them at the board root):
    KORVA_ROOT=$BOARD $BUILD/bin/probe_gnss_erinome_read_gga $PROBE_PORT
      GGA blocks from a spare sim_nmea_receiver (ErinomeI, fixed) the demo runs on $PROBE_PORT
    KORVA_ROOT=$BOARD $BUILD/bin/probe_sys_cpu_load
      CPU load from the real /proc (the board root links it)

EOF
demo_banner
# Last: standby stops the device program the commands above talk to, and a factory reset leaves
# a manager that offers none of its services.
cat <<EOF

  Standby stops the board's device program; '{data: false}' starts it again:
    $ROS2 service call /korva/$TYPE/$NS/standby std_srvs/srv/SetBool '{data: true}'

  korva-btn-reset-irq on the simulated GPIO chip 7 (line 8); press its button with
    KORVA_ROOT=$BOARD $BUILD/bin/korva-sim-button hold 3     # shutdown (recorded)
    KORVA_ROOT=$BOARD $BUILD/bin/korva-sim-button hold 12    # factory reset: LEDs, marker, image, shutdown
    tail $BOARD/stub-calls.log
  after the factory reset, the manager's next start completes it ("Factory Reset Mode"):
    KORVA_ROOT=$BOARD KORVA_UNIT_LOGS=$LOGS $ROOT/sim/stubs/bin/systemctl restart korva-nuv-manager.service
  that manager offers no services (the standby call above would wait for it): Ctrl-C and
  start the demo again for a fresh board
EOF
echo
echo "Ctrl-C stops the demo."
wait
