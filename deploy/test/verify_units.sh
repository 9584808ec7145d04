#!/usr/bin/env bash
# The units installed under ROOT: every one the manager and the programs drive, restarted after a
# failure exit, real-time limits where the threads need them, accepted by systemd-analyze, and
# their start command giving the program the domain id and profile the manager edits.
# usage: verify_units.sh ROOT
set -euo pipefail
ROOT=$1
UNITS=$ROOT/lib/systemd/system
fail() { echo "FAIL: $*" >&2; exit 1; }
key() { sed -n "s/^$2=//p" "$UNITS/$1"; }

for type in imu camera servo servo2 sonar w4k zrw k8 radar jfz system; do
  u=korva-nuv-$type.service
  [ -f "$UNITS/$u" ] || fail "missing $u"
  [ "$(key $u Restart)" = on-failure ] || fail "$u is not restarted after a failure exit"
  grep -q "exec /opt/korva/bin/korva_nuv_$type'\$" "$UNITS/$u" || fail "$u does not start korva_nuv_$type"
  case $type in
    servo | servo2 | imu) [ "$(key $u LimitRTPRIO)" = 99 ] || fail "$u lacks the real-time priority limit" ;;
    *) [ -z "$(key $u LimitRTPRIO)" ] || fail "$u needs no real-time limit" ;;
  esac
  case $type in
    servo | servo2 | jfz | k8)
      [ "$(key $u ExecStopPost)" = "-/opt/korva/bin/korva_nuv_outputs_off $type" ] || fail "$u leaves its outputs after the program" ;;
    *) [ -z "$(key $u ExecStopPost)" ] || fail "$u drives no outputs" ;;
  esac
done
for u in korva-nuv-manager.service korva-nuv-{imu,camera,servo,servo2,sonar,w4k,zrw,k8,radar,jfz,system}.service; do
  [ "$(key $u Wants)" = network-online.target ] && [ "$(key $u After)" = network-online.target ] \
    || fail "$u may start before the board has its address"
done
for u in korva-nuv-manager.service korva-btn-reset-irq.service; do
  [ "$(key $u WantedBy)" = multi-user.target ] || fail "$u is not started at boot"
done
[ "$(key korva-nuv-servo.service SuccessExitStatus)" = "2 15" ] || fail "a stopped servo counts as failed"
# The reset button on a board without its GPIO chip (as this machine is) ends with a status its
# unit does not restart on: one attempt and one log line, not a restart every 2 s.
if [ ! -e /dev/gpiochip7 ] && [ -x "$ROOT/opt/korva/bin/korva-btn-reset-irq" ]; then
  rc=0
  out=$(timeout 30 "$ROOT/opt/korva/bin/korva-btn-reset-irq" 2>&1) || rc=$?
  grep -q "Open chip failed" <<<"$out" || fail "the reset button without its chip: $out (status $rc)"
  grep -qw -- "$rc" <<<"$(key korva-btn-reset-irq.service RestartPreventExitStatus)" ||
    fail "the reset button's unit restarts after its set-up failure (status $rc) every $(key korva-btn-reset-irq.service RestartSec) s"
fi

# systemd's own check, on copies that name the programs where ROOT has them.
copies=$(mktemp -d)
for u in "$UNITS"/korva-*.service; do sed "s|/opt/korva|$ROOT/opt/korva|g" "$u" >"$copies/${u##*/}"; done
out=$(systemd-analyze verify "$copies"/*.service 2>&1) || { echo "$out"; rm -rf "$copies"; fail "systemd-analyze"; }
rm -rf "$copies"
if grep -i korva <<<"$out"; then fail "systemd-analyze warns"; fi

# The start command, run with the board's paths under ROOT and `env` in place of the program.
cmd=$(key korva-nuv-system.service ExecStart | sed -e "s|^/bin/sh -c '||" -e "s|'\$||" \
  -e "s|/opt/korva|$ROOT/opt/korva|g" -e "s|exec [^ ]*\$|exec env|")
mkdir -p "$ROOT/opt/korva/script" "$ROOT/opt/korva/config/current/dds" "$ROOT/opt/korva/config/current/manager"
grep -qF "$ROOT/opt/korva/share/korva/unit-env.sh" <<<"$cmd" || fail "the units read no middleware script"
built=$(sed -n 's/^korva_distro=//p' "$ROOT/opt/korva/share/korva/unit-env.sh")
[ -n "$built" ] || fail "unit-env.sh names no distribution of its own"
printf 'export ROS_DOMAIN_ID="42"\nRMW_IMPLEMENTATION="rmw_fastrtps_cpp"\n' >"$ROOT/opt/korva/script/env_humble.sh"
printf 'export ROS_DOMAIN_ID="43"\nRMW_IMPLEMENTATION="rmw_cyclonedds_cpp"\n' >"$ROOT/opt/korva/script/env_jazzy.sh"
rm -f "$ROOT/opt/korva/config/current/dds/fastdds.xml"
# The script of the distribution the launch configuration has in effect, whatever the build's;
# the build's for one it does not know, none, or something no unit may wait on.
config=$ROOT/opt/korva/config/current/manager/launch_config_manager.yaml
saved=$(mktemp)
cp "$config" "$saved" 2>/dev/null || true
unit_env() { env -i KORVA_ROOT="$ROOT" timeout 10 /bin/sh -c "$cmd"; }
declare -A domain=([humble]=42 [jazzy]=43)
for distro in humble jazzy '"jazzy"' Foo none fifo; do
  rm -f "$config"
  case $distro in
    none) ;;
    fifo) mkfifo "$config" ;;
    *) printf 'node:\n  mode: 0\n  ros2_distro: %s\n' "$distro" >"$config" ;;
  esac
  want=${domain[${distro//\"/}]:-${domain[$built]}}
  env=$(unit_env) || fail "the start command with ros2_distro $distro did not run"
  grep -qx "ROS_DOMAIN_ID=$want" <<<"$env" || fail "ros2_distro $distro: not the script of its distribution: $env"
done
rm -f "$config"
printf 'node:\n  ros2_distro: humble\n' >"$config"
env=$(unit_env)
grep -qx 'RMW_IMPLEMENTATION=rmw_fastrtps_cpp' <<<"$env" || fail "plain assignments in the script not exported"
if grep -q FASTRTPS_DEFAULT_PROFILES_FILE <<<"$env"; then fail "profile named while the board has none"; fi
touch "$ROOT/opt/korva/config/current/dds/fastdds.xml"
env=$(unit_env)
grep -qx "FASTRTPS_DEFAULT_PROFILES_FILE=$ROOT/opt/korva/config/current/dds/fastdds.xml" <<<"$env" \
  || fail "profile not given to the program"
rm -f "$config"
if [ -s "$saved" ]; then cp "$saved" "$config"; fi
rm -f "$saved"
echo "units: present, restart and limits as needed, verified by systemd-analyze"
