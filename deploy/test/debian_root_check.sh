#!/usr/bin/env bash
# What a board integrator tries with the packages in BUILD/packages: lintian on both, then (unless
# the second argument is lintian-only) apt-get install of both into a plain Debian 12 root made
# with mmdebstrap, and there: the boot units enabled without a running systemd, every tool the
# programs run present, the installed system program's first cycle on that root, a unit the
# administrator disabled kept disabled over an upgrade, and a purge that leaves nothing the
# package made but the board's permanent data. Run by `./korva package`, as root; the root's
# tarball and the downloaded packages are kept in BUILD/debian-root/.
# usage: debian_root_check.sh SOURCE_DIR BUILD_DIR [lintian-only]
SRC=$1 BUILD=$2 MODE=${3:-}
. "$SRC/deploy/test/lib.sh"
main=$(ls "$BUILD"/packages/korva_*.deb) probes=$(ls "$BUILD"/packages/korva-probes_*.deb)

# Errors fail; the warnings a board package keeps on purpose are overridden in the package, each
# with its reason, so any other warning fails too.
lintian --fail-on error,warning --tag-display-limit 0 "$main" "$probes" || fail "lintian"
echo "lintian: no error or warning on $(basename "$main") and $(basename "$probes")"
[ "$MODE" = lintian-only ] && exit 0

[ "$(id -u)" -eq 0 ] || fail "the Debian root check needs root (chroot)"
CACHE=$BUILD/debian-root
MIRROR=${KORVA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$CACHE/archives"
if [ ! -f "$CACHE/root.tar" ]; then
  echo "korva: laying out a plain Debian 12 root in $CACHE"
  # Laid out beside its place and moved there when complete: a broken download leaves nothing.
  mmdebstrap --quiet --variant=apt --skip=cleanup/apt/lists bookworm "$CACHE/root.part.tar" "$MIRROR"
  mv "$CACHE/root.part.tar" "$CACHE/root.tar"
fi
STAGE=$(mktemp -d)
R=$STAGE/root
trap 'if [ -n "${KORVA_PID:-}" ] && [ -s "$STAGE/pid" ]; then kill -KILL "$(cat "$STAGE/pid")"; fi; KORVA_PID=; cleanup' EXIT
mkdir "$R"
tar -xf "$CACHE/root.tar" -C "$R"
# A chroot starts no services (the dependencies' init scripts included).
printf '#!/bin/sh\nexit 101\n' >"$R/usr/sbin/policy-rc.d"
chmod +x "$R/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$R/etc/resolv.conf"
# Debian 12 as a board image has it: with its updates and security updates.
mirror_security=${KORVA_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb %s bookworm-security main\n' \
  "$MIRROR" "$MIRROR" "$mirror_security" >"$R/etc/apt/sources.list"
in_root() { DEBIAN_FRONTEND=noninteractive chroot "$R" "$@"; }
# Packages are fetched with the network; maintainer scripts and programs run without any.
offline() { unshare -n chroot "$R" env DEBIAN_FRONTEND=noninteractive "$@"; }
apt_get() { echo "apt-get -q -y -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0 $*"; }
# apt_install DEB...: what an integrator runs, with the downloads kept for the next check.
apt_install() {
  local debs=()
  for d in "$@"; do cp "$d" "$R/tmp/"; debs+=("/tmp/$(basename "$d")"); done
  cp -l "$CACHE"/archives/*.deb "$R/var/cache/apt/archives/" 2>/dev/null || cp "$CACHE"/archives/*.deb "$R/var/cache/apt/archives/" 2>/dev/null || true
  in_root sh -c "$(apt_get --download-only install "${debs[*]}")" >"$STAGE/apt.log" 2>&1 || { cat "$STAGE/apt.log"; fail "apt-get download"; }
  cp -n "$R"/var/cache/apt/archives/*.deb "$CACHE/archives/" 2>/dev/null || true
  offline sh -c "$(apt_get install "${debs[*]}")" >"$STAGE/apt.log" 2>&1 || { cat "$STAGE/apt.log"; fail "apt-get install"; }
  rm -f "${debs[@]/#/$R}"
}
unit_state() { SYSTEMD_OFFLINE=1 systemctl --root="$R" is-enabled "$1" 2>/dev/null || true; }

in_root sh -c "$(apt_get update)" >"$STAGE/apt.log" 2>&1 || { cat "$STAGE/apt.log"; fail "apt-get update"; }
apt_install "$main" "$probes"
for unit in korva-nuv-manager.service korva-btn-reset-irq.service; do
  [ "$(unit_state $unit)" = enabled ] || fail "$unit not enabled after the first install"
done
echo "first install: both packages through apt-get, boot units enabled without a running systemd"

# The manager edits /etc/ntp.conf and restarts the unit "ntp": on the root, the file ntpsec's
# unit hands its daemon, and ntpsec's unit under the alias that its own enablement makes.
grep -q -- '-c /etc/ntpsec/ntp.conf' "$R/usr/libexec/ntpsec/ntp-systemd-wrapper" ||
  fail "ntpsec's unit no longer reads /etc/ntpsec/ntp.conf"
[ "$(in_root readlink -f /etc/ntp.conf)" = /etc/ntpsec/ntp.conf ] ||
  fail "/etc/ntp.conf does not lead to ntpsec's configuration: $(ls -l "$R/etc/ntp.conf" 2>&1)"
[ "$(in_root readlink -f /etc/systemd/system/ntp.service)" = "$(in_root readlink -f /lib/systemd/system/ntpsec.service)" ] ||
  fail "no unit ntp.service for ntpsec on the root"
# timedatectl set-ntp refuses ("NTP not supported") unless a unit in an ntp-units.d list exists.
in_root sh -c 'cat /lib/systemd/ntp-units.d/*.list /usr/lib/systemd/ntp-units.d/*.list 2>/dev/null' |
  grep -qx ntpsec.service || fail "no ntp-units.d list names ntpsec.service: timedatectl set-ntp fails"
echo "ntp: /etc/ntp.conf is ntpsec's configuration, ntp.service its unit, timedated's NTP unit ntpsec"

# Every tool the programs run, by the name or path they use.
for tool in systemctl timedatectl reboot shutdown sh tee touch awk ifconfig ip ntpd fdisk resize2fs fallocate \
  mkswap swapon sudo /usr/sbin/i2cdetect ping; do
  in_root sh -c "command -v $tool" >/dev/null || fail "$tool is not on the root after install"
done
echo "tools: every one the programs run is on the root"

# The installed system program on the root, as its unit runs it (no KORVA_ROOT), for its first
# cycle: it finds its tools and stores the hardware uuid.
printf 'KRV0000001\nzrw\n' >"$R/opt/korva/config/permanent/hardware.vmx"
# What systemd writes at a board's first boot.
[ -s "$R/etc/machine-id" ] || echo 0123456789abcdef0123456789abcdef >"$R/etc/machine-id"
claim_domain
# unshare passes no signal on: the program's own pid is stopped.
unshare -n -m --kill-child=SIGKILL sh -c "mount -t proc proc '$R/proc' && ip link set lo up && echo \$\$ >'$STAGE/pid' && \
  exec chroot '$R' env ROS_LOCALHOST_ONLY=1 ROS_DOMAIN_ID=$ROS_DOMAIN_ID /opt/korva/bin/korva_nuv_system" \
  >"$STAGE/system.out" 2>&1 &
KORVA_PID=$!
end=$((SECONDS + 60))
until [ -s "$R/home/korva/.korva/hw_uuid" ]; do
  kill -0 "$KORVA_PID" 2>/dev/null || { cat "$STAGE/system.out"; fail "the system program ended on the root"; }
  [ $SECONDS -lt $end ] || { cat "$STAGE/system.out"; fail "no hardware uuid from the system program"; }
  sleep 0.2
done
kill -TERM "$(cat "$STAGE/pid")"
wait "$KORVA_PID" || true
KORVA_PID=
if grep -E ': not found$|cannot create' "$STAGE/system.out"; then fail "the system program misses something on the root"; fi
echo "system program: first cycle on the root, hardware uuid stored, no tool missing"

# An upgrade (the same packages one version later) keeps the administrator's choice.
SYSTEMD_OFFLINE=1 systemctl --root="$R" disable korva-btn-reset-irq.service >/dev/null 2>&1
[ "$(unit_state korva-btn-reset-irq.service)" = disabled ] || fail "could not disable the reset button's unit"
next=()
mkdir "$STAGE/repack"
for deb in "$main" "$probes"; do
  dir=$STAGE/repack/$(basename "$deb" .deb)
  dpkg-deb -R "$deb" "$dir"
  sed -i -e 's/^Version: \(.*\)$/Version: \1+1/' -e 's/^\(Depends: .*korva (= [^)]*\))/\1+1)/' "$dir/DEBIAN/control"
  dpkg-deb -b "$dir" "$STAGE/$(basename "$deb" .deb)-next.deb" >/dev/null
  next+=("$STAGE/$(basename "$deb" .deb)-next.deb")
done
apt_install "${next[@]}"
[ "$(unit_state korva-btn-reset-irq.service)" = disabled ] || fail "the upgrade enabled the unit the administrator disabled"
[ "$(unit_state korva-nuv-manager.service)" = enabled ] || fail "the upgrade disabled the manager"
echo "upgrade: a disabled unit stays disabled, the manager stays enabled"

# Purge: what the package made or seeded goes, the board's permanent data stays.
echo 'written by the board' >"$R/opt/korva/log/nuv_sys.txt"
cp "$R/etc/ntpsec/ntp.conf" "$R/etc/ntp.conf.bak"
offline apt-get -q -y -o Dpkg::Use-Pty=0 purge korva korva-probes >"$STAGE/apt.log" 2>&1 || { cat "$STAGE/apt.log"; fail "purge"; }
# dpkg may only note the folders that hold the permanent data.
if grep -i 'not empty' "$STAGE/apt.log" | grep -vE "'/opt/korva(/config)?' not empty"; then
  fail "purge left folders behind"
fi
left=$(cd "$R" && find . -path ./proc -prune -o -path ./opt/korva/config/permanent -prune -o -iname '*korva*' -print |
  grep -vxE '\./opt/korva|\./opt/korva/config' || true)
[ -z "$left" ] || fail "purge left: $left"
[ "$(cat "$R/opt/korva/config/permanent/hardware.vmx")" = $'KRV0000001\nzrw' ] || fail "purge removed the board's identity"
[ ! -e "$R/etc/ntp.conf" ] && [ ! -L "$R/etc/ntp.conf" ] && [ ! -e "$R/etc/ntp.conf.bak" ] ||
  fail "purge left the link /etc/ntp.conf or the manager's copy"
[ -s "$R/etc/ntpsec/ntp.conf" ] || fail "purge took ntpsec's own configuration"
echo "purge: nothing of the package left but the board's permanent data"
