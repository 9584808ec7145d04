# What the board types' files share, sourced by tools/demo.sh before the type's own file
# (`start`, `unit` and `wait_for_line` are demo.sh's).

# start_serving NAME BOARD_PATH COMMAND...: starts a simulator as `start NAME COMMAND...` does
# and gives it up to 5 s to create BOARD_PATH (the port or socket the program opens) on the board.
start_serving() {
  local name=$1 path=$2
  shift 2
  start "$name" "$@"
  local end=$((SECONDS + 5))
  until [ -e "$BOARD$path" ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
}

# check_first TOPIC TEXT SECONDS WHAT: the first message on TOPIC, within SECONDS, holds TEXT.
check_first() {
  local out
  out=$(timeout --foreground "$3" "$ROS2" topic echo "$1" --once 2>&1 || true)
  grep -q "$2" <<<"$out" || { echo "$out" >&2; return 1; }
  echo "korva demo --check: first $4 received on $1"
}

# check_ready UNIT LINE: the unit's log shows LINE within 20 s.
check_ready() {
  wait_for_line "$LOGS/$1.log" "$2" 20 || return 1
  echo "korva demo --check: ${1//-/_} is ready"
}

# unit_stop_post NAME COMMAND...: what unit NAME runs after its program, however that ended (its
# ExecStopPost); the unit runner runs it when it stops the unit.
unit_stop_post() {
  local name=$1
  shift
  mkdir -p "$BOARD/sim/stop-post"
  UNITS=$BOARD/sim/stop-post unit "$name" "$@"
}
