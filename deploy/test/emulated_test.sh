#!/usr/bin/env bash
# The installed tree of a cross build, run on this machine through an emulator: the hello probe,
# a GNSS probe reading the simulated receiver (built for the target too) on the board's serial
# port, and the system program until its ready line and first status.
# usage: emulated_test.sh SOURCE_DIR BUILD_DIR [EMULATOR...]
SRC=$1 BUILD=$2
shift 2
. "$SRC/deploy/test/lib.sh"
claim_domain
STAGE=$(mktemp -d)
ROOT=$STAGE/root
trap 'kill ${SIM_PID:-} ${PROBE_PID:-} 2>/dev/null || true; cleanup' EXIT
DESTDIR=$ROOT cmake --install "$BUILD" --prefix / >/dev/null
file -L "$ROOT/opt/korva/bin/korva_nuv_system"
"$@" "$ROOT/opt/korva/bin/probe_hello" | grep -q "Hello KorvaIO" || fail "probe_hello"
echo "probe_hello: ran"

board_extras "$ROOT"
"$@" "$BUILD/bin/sim_nmea_receiver" --protocol mtk --root "$ROOT" --port /dev/ttySTM1 >"$STAGE/sim.out" 2>&1 &
SIM_PID=$!
wait_for_line "$STAGE/sim.out" "$ROOT/dev/ttySTM1" 60 || { cat "$STAGE/sim.out" >&2; fail "no simulated receiver"; }
KORVA_ROOT=$ROOT "$@" "$ROOT/opt/korva/bin/probe_nmea_read_all" >"$STAGE/probe.out" 2>&1 &
PROBE_PID=$!
wait_for_line "$STAGE/probe.out" "---GGA---" 60 || { cat "$STAGE/probe.out" >&2; fail "probe_nmea_read_all read no GGA"; }
kill "$PROBE_PID" "$SIM_PID"
wait "$PROBE_PID" "$SIM_PID" 2>/dev/null || true
SIM_PID= PROBE_PID=
echo "probe_nmea_read_all: read GGA from the simulated receiver on /dev/ttySTM1"

start_system "$ROOT" "$@"
