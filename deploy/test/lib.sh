# Shared by the install and package tests (sourced). Needs SRC (the source tree).
set -euo pipefail
export ROS_LOCALHOST_ONLY=1

fail() { echo "FAIL: $*" >&2; exit 1; }

# Whatever a test leaves: the program it started (KORVA_PID) and its scratch folder (STAGE).
cleanup() {
  if [ -n "${KORVA_PID:-}" ]; then kill "$KORVA_PID" 2>/dev/null || true; fi
  if [ -n "${STAGE:-}" ]; then rm -rf "$STAGE"; fi
}
trap cleanup EXIT

# A DDS domain of this test's own (the lock files the C++ tests use), held until the shell exits.
claim_domain() {
  if [ -n "${KORVA_TEST_DOMAIN:-}" ]; then export ROS_DOMAIN_ID=$KORVA_TEST_DOMAIN; return; fi
  mkdir -p /tmp/korva-ros-domains
  local id
  for id in $(seq 100 199); do
    exec {KORVA_DOMAIN_FD}>"/tmp/korva-ros-domains/$id.lock"
    if flock -n "$KORVA_DOMAIN_FD"; then export ROS_DOMAIN_ID=$id; return; fi
    exec {KORVA_DOMAIN_FD}>&-
  done
  fail "no free DDS domain"
}

# wait_for_line FILE TEXT SECONDS
wait_for_line() {
  local end=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt "$end" ] || return 1
    sleep 0.1
  done
}

# ELF files under a folder.
elf_files() {
  find "$1" -type f | while IFS= read -r f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] && echo "$f"
  done
}

# What a board has that no package brings: its identity, the kernel's files and the system
# tools (recording stubs here), all under ROOT.
board_extras() {
  local root=$1
  mkdir -p "$root/opt/korva/config/permanent" "$root/sys/class/thermal/thermal_zone0" \
    "$root/sys/class/leds/led-nuv" "$root/sys/class/leds/led-user" "$root/home/korva"
  printf 'KRV0000001\nzrw\n' >"$root/opt/korva/config/permanent/hardware.vmx"
  echo 47500 >"$root/sys/class/thermal/thermal_zone0/temp"
  echo 255 >"$root/sys/class/leds/led-nuv/brightness"
  echo 255 >"$root/sys/class/leds/led-user/brightness"
  [ -e "$root/proc" ] || ln -s /proc "$root/proc"
}

# start_system ROOT [RUNNER...]: the system program installed under ROOT, run on that root until
# its ready line and its first status (read with the installed ros2 tool).
start_system() {
  local root=$1
  shift
  local log=$root/system.out
  board_extras "$root"
  env KORVA_ROOT="$root" KORVA_STUB_LOG="$root/stub-calls.log" PATH="$SRC/sim/stubs/bin:$PATH" \
    "$@" "$root/opt/korva/bin/korva_nuv_system" >"$log" 2>&1 &
  KORVA_PID=$!
  wait_for_line "$log" "NUV System Ready. NUV Version: " 60 || { cat "$log" >&2; fail "no ready line"; }
  local status
  status=$(timeout 60 "$@" "$root/opt/korva/bin/ros2" topic echo /korva/zrw/id001/status diagnostic_msgs/msg/DiagnosticStatus --once 2>&1) \
    || { echo "$status"; cat "$log" >&2; fail "no status from the installed system program"; }
  grep -q "hardware_id" <<<"$status" || { echo "$status"; fail "status without hardware_id"; }
  kill -TERM "$KORVA_PID"
  local rc=0
  wait "$KORVA_PID" || rc=$?
  KORVA_PID=
  # What systemd counts as a clean stop: status 0, one the unit lists, or death by SIGTERM.
  local clean
  clean=$(sed -n 's/^SuccessExitStatus=//p' "$root/lib/systemd/system/korva-nuv-system.service")
  [ "$rc" -eq 0 ] || [ "$rc" -eq 143 ] || grep -qw -- "$rc" <<<"$clean" \
    || fail "the system program ended with $rc on SIGTERM, a failure for its unit (SuccessExitStatus=$clean)"
  echo "system program from $root: ready, first status received, stopped cleanly ($rc)"
}

# boot_outcome BOOT_OUTPUT UNITS_FILE: how a boot of the package check went. "booted" when the
# check inside wrote its units file; "unfinished" when the container's systemd came up (it
# greets the console) but the check wrote nothing; "unbootable" when nspawn could not start one.
boot_outcome() {
  if [ -s "$2" ]; then
    echo booted
  elif grep -qE 'running in system mode|^Welcome to ' "$1" 2>/dev/null; then
    echo unfinished
  else
    echo unbootable
  fi
}
