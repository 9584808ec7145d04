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
mkdir -p "$ROOT/opt/korva/script" "$ROOT/opt/korva/config/current/dds"
script=$(grep -o "$ROOT/opt/korva/script/env_[a-z]*\.sh" <<<"$cmd" | head -1)
[ -n "$script" ] || fail "the units read no middleware script"
printf 'export ROS_DOMAIN_ID="42"\nRMW_IMPLEMENTATION="rmw_fastrtps_cpp"\n' >"$script"
rm -f "$ROOT/opt/korva/config/current/dds/fastdds.xml"
env=$(env -i /bin/sh -c "$cmd")
grep -qx 'ROS_DOMAIN_ID=42' <<<"$env" || fail "domain id not taken from the script: $env"
grep -qx 'RMW_IMPLEMENTATION=rmw_fastrtps_cpp' <<<"$env" || fail "plain assignments in the script not exported"
if grep -q FASTRTPS_DEFAULT_PROFILES_FILE <<<"$env"; then fail "profile named while the board has none"; fi
touch "$ROOT/opt/korva/config/current/dds/fastdds.xml"
env=$(env -i /bin/sh -c "$cmd")
grep -qx "FASTRTPS_DEFAULT_PROFILES_FILE=$ROOT/opt/korva/config/current/dds/fastdds.xml" <<<"$env" \
  || fail "profile not given to the program"
echo "units: present, restart and limits as needed, verified by systemd-analyze"
