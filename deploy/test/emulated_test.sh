#!/usr/bin/env bash
# The installed tree of a cross build, run on this machine through an emulator: the hello probe,
# a probe reading a board's sysfs file, and the system program until its ready line and first
# status. usage: emulated_test.sh SOURCE_DIR BUILD_DIR [EMULATOR...]
SRC=$1 BUILD=$2
shift 2
. "$SRC/deploy/test/lib.sh"
claim_domain
STAGE=$(mktemp -d)
ROOT=$STAGE/root
DESTDIR=$ROOT cmake --install "$BUILD" --prefix / >/dev/null
file -L "$ROOT/opt/korva/bin/korva_nuv_system"
"$@" "$ROOT/opt/korva/bin/probe_hello" | grep -q "Hello KorvaIO" || fail "probe_hello"
echo "probe_hello: ran"
board_extras "$ROOT"
out=$(KORVA_ROOT=$ROOT timeout -s INT 3 "$@" "$ROOT/opt/korva/bin/probe_sys_temperature" || true)
grep -q "Current temperature at thermalzone0: 47.5" <<<"$out" || fail "probe_sys_temperature: $out"
echo "probe_sys_temperature: read the board's 47.5 °C"
start_system "$ROOT" "$@"
