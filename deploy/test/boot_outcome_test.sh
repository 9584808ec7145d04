#!/usr/bin/env bash
# The package check's reading of a boot: a boot that ran its check, one whose systemd came up but
# never finished the check (a failure, not a skip), and an nspawn that could not start at all.
# usage: boot_outcome_test.sh SOURCE_DIR
SRC=$1
. "$SRC/deploy/test/lib.sh"
STAGE=$(mktemp -d)
units=$STAGE/units out=$STAGE/boot.out

check() {  # WANT DESCRIPTION
  local got
  got=$(boot_outcome "$out" "$units")
  [ "$got" = "$1" ] || fail "$2: '$got', not '$1'"
}

printf 'korva-nuv-manager active 0 0\n' >"$units"
printf 'systemd 252.31-1~deb12u1 running in system mode (+PAM +AUDIT)\n' >"$out"
check booted "a boot whose check wrote its units"

: >"$units"
printf 'systemd 252.31-1~deb12u1 running in system mode (+PAM +AUDIT)\nDetected virtualization systemd-nspawn.\n' >"$out"
check unfinished "systemd came up, no units written"
printf 'Welcome to \033[1mDebian GNU/Linux 12 (bookworm)\033[0m!\n' >"$out"
check unfinished "only the greeting seen"

rm -f "$units"
printf 'Failed to create /init.scope control group: Read-only file system\n' >"$out"
check unbootable "nspawn refused before any boot"
rm -f "$out"
check unbootable "no output at all"
echo "boot outcomes: booted, unfinished and unbootable told apart"
