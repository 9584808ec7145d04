#!/usr/bin/env bash
# What a board integrator tries with the packages in BUILD/packages: lintian on all three, then
# (unless the second argument is lintian-only) the image builder's path in a plain Debian 12 root
# made with mmdebstrap: `korva` alone installed without Recommends (the root's size, no OpenCV in
# it), then korva-opencv and korva-probes; the boot units enabled without a running systemd,
# every tool the programs run present; the installed manager and system program run once as
# their units run them (no network, so no default route; starts of other units blocked), and
# what they leave (ntpsec's configuration as shipped, the middleware profile's address); an
# upgrade to packages whose contents differ; where systemd-nspawn can boot the root, a boot that
# starts the manager and its units; and a purge that leaves nothing the package made but the
# board's permanent data. Run by `./korva package`, as root; the root's tarball and the downloaded
# packages are kept in BUILD/debian-root/.
# usage: debian_root_check.sh SOURCE_DIR BUILD_DIR [lintian-only]
SRC=$1 BUILD=$2 MODE=${3:-}
. "$SRC/deploy/test/lib.sh"
main=$(ls "$BUILD"/packages/korva_*.deb) probes=$(ls "$BUILD"/packages/korva-probes_*.deb)
opencv=$(ls "$BUILD"/packages/korva-opencv_*.deb)

# Errors fail; the warnings a board package keeps on purpose are overridden in the package, each
# with its reason, so any other warning fails too.
lintian --fail-on error,warning --tag-display-limit 0 "$main" "$probes" "$opencv" || fail "lintian"
# The experimental large-file tag: a 32-bit build must use 64-bit file offsets.
lfs=$(lintian --display-experimental --tags binary-file-built-without-LFS-support "$main" "$probes" "$opencv")
[ -z "$lfs" ] || { echo "$lfs"; fail "binaries without large-file support"; }
echo "lintian: no error or warning on $(basename "$main"), $(basename "$probes") and $(basename "$opencv")"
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
# Checks whose fault lies in a program rather than in the packages are reported at the end, so
# that the rest still runs.
LATE=()
late_fail() { echo "FAIL (reported at the end): $*" >&2; LATE+=("$*"); }
# Steps that could not run here, said again at the end, where nobody misses them.
NOT_CHECKED=()
trap 'if [ -n "${KORVA_PID:-}" ] && [ -s "$STAGE/pid" ]; then kill -KILL "$(cat "$STAGE/pid")"; fi; KORVA_PID=; cleanup' EXIT
# A root from the cached tarball, set up for apt: ROOT_DIR
new_root() {
  mkdir "$1"
  tar -xf "$CACHE/root.tar" -C "$1"
  # A chroot starts no services (the dependencies' init scripts included).
  printf '#!/bin/sh\nexit 101\n' >"$1/usr/sbin/policy-rc.d"
  chmod +x "$1/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$1/etc/resolv.conf"
  # Debian 12 as a board image has it: with its updates and security updates.
  local security=${KORVA_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
  printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb %s bookworm-security main\n' \
    "$MIRROR" "$MIRROR" "$security" >"$1/etc/apt/sources.list"
  DEBIAN_FRONTEND=noninteractive chroot "$1" sh -c "$(apt_get update)" >"$STAGE/apt.log" 2>&1 ||
    { cat "$STAGE/apt.log"; fail "apt-get update"; }
}
in_root() { DEBIAN_FRONTEND=noninteractive chroot "$R" "$@"; }
# Packages are fetched with the network; maintainer scripts and programs run without any.
offline() { unshare -n chroot "$R" env DEBIAN_FRONTEND=noninteractive "$@"; }
apt_get() { echo "apt-get -q -y -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0 $*"; }
# apt_install DEB...: what an image builder runs (no Recommends, unless RECOMMENDS=1), with the
# downloads kept for the next check.
apt_install() {
  local debs=() rec=--no-install-recommends
  [ "${RECOMMENDS:-}" = 1 ] && rec=--install-recommends
  for d in "$@"; do cp "$d" "$R/tmp/"; debs+=("/tmp/$(basename "$d")"); done
  cp -l "$CACHE"/archives/*.deb "$R/var/cache/apt/archives/" 2>/dev/null || cp "$CACHE"/archives/*.deb "$R/var/cache/apt/archives/" 2>/dev/null || true
  in_root sh -c "$(apt_get $rec --download-only install "${debs[*]}")" >"$STAGE/apt.log" 2>&1 || { cat "$STAGE/apt.log"; fail "apt-get download"; }
  cp -n "$R"/var/cache/apt/archives/*.deb "$CACHE/archives/" 2>/dev/null || true
  offline sh -c "$(apt_get $rec install "${debs[*]}")" >"$STAGE/apt.log" 2>&1 || { cat "$STAGE/apt.log"; fail "apt-get install"; }
  rm -f "${debs[@]/#/$R}"
}
unit_state() { SYSTEMD_OFFLINE=1 systemctl --root="$R" is-enabled "$1" 2>/dev/null || true; }
# What the root takes on a card: the apt caches and lists, which an image drops, left out.
root_size() { (cd "$R" && du -sxm --exclude=./var/cache/apt --exclude=./var/lib/apt/lists --exclude=./proc . | cut -f1); }

new_root "$R"
base_size=$(root_size)
apt_install "$main"
korva_size=$(root_size)
opencv_libs=$(find "$R" -xdev -name 'libopencv_*' | head -3)
[ -z "$opencv_libs" ] || fail "korva alone brings OpenCV: $opencv_libs"
for unit in korva-nuv-manager.service korva-btn-reset-irq.service; do
  [ "$(unit_state $unit)" = enabled ] || fail "$unit not enabled after the first install"
done
[ "$(cat "$R/opt/korva/version.vmx")" = "$(dpkg-deb -f "$main" Version)" ] ||
  fail "korva $(dpkg-deb -f "$main" Version) installed the version file '$(cat "$R/opt/korva/version.vmx")'"
echo "korva alone: installed without Recommends, no OpenCV library, boot units enabled without a running systemd"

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

# Every tool the programs run, by the name or path they use, and what they need at run time that
# their packages only recommend: timedatectl reaches timedated over the D-Bus system bus.
for tool in systemctl timedatectl reboot shutdown sh tee touch awk ifconfig ip ntpd fdisk resize2fs fallocate \
  mkswap swapon sudo /usr/sbin/i2cdetect; do
  in_root sh -c "command -v $tool" >/dev/null || fail "$tool is not on the root after install"
done
[ -f "$R/usr/share/dbus-1/system.conf" ] && in_root sh -c 'command -v dbus-daemon || command -v dbus-broker' >/dev/null ||
  fail "no D-Bus system bus on the root: timedatectl cannot reach timedated"
echo "tools: every one the programs run is on the root, with the D-Bus system bus"

# What a board image has that no package brings: its identity, systemd's machine id written at
# the first boot, and a middleware profile holding the factory address the manager replaces.
printf 'KRV0000001\nservo\n' >"$R/opt/korva/config/permanent/hardware.vmx"
[ -s "$R/etc/machine-id" ] || echo 0123456789abcdef0123456789abcdef >"$R/etc/machine-id"
mkdir -p "$R/opt/korva/config/current/dds"
cat >"$R/opt/korva/config/current/dds/fastdds.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <transport_descriptors>
    <transport_descriptor>
      <transport_id>board</transport_id>
      <type>UDPv4</type>
      <interfaceWhiteList>
        <address>192.168.7.100</address>
      </interfaceWhiteList>
    </transport_descriptor>
  </transport_descriptors>
</profiles>
EOF
ntpsec_md5=$(in_root dpkg-query -W -f='${Conffiles}\n' ntpsec | awk '$1 == "/etc/ntpsec/ntp.conf" { print $2 }')
[ "$(md5sum <"$R/etc/ntpsec/ntp.conf" | cut -d' ' -f1)" = "$ntpsec_md5" ] || fail "the install changed ntpsec's configuration"
cp "$R/etc/ntpsec/ntp.conf" "$STAGE/ntp.conf.shipped"
claim_domain

# run_as_unit UNIT LOG CONDITION: the program of an installed unit, started with the unit's own
# command line and folder, in a network of its own (loopback only: no default route), until the
# shell CONDITION holds; then stopped as systemd stops it. Neither its output nor its log file
# (LOG, a path in the root) may show a tool or file it missed. systemctl in a chroot starts no
# unit.
run_as_unit() {
  local unit=$R/lib/systemd/system/$1 log=$R$2 condition=$3
  local cmd dir
  cmd=$(sed -n 's/^ExecStart=//p' "$unit")
  dir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
  rm -f "$STAGE/pid"
  # unshare passes no signal on: the program's own pid is stopped.
  unshare -n -m --kill-child=SIGKILL sh -c "mount -t proc proc '$R/proc' && ip link set lo up && echo \$\$ >'$STAGE/pid' && \
    exec chroot '$R' env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 ROS_LOCALHOST_ONLY=1 \
    sh -c 'cd ${dir:-/} && exec \"\$0\" \"\$@\"' $cmd" >"$STAGE/$1.out" 2>&1 &
  KORVA_PID=$!
  local end=$((SECONDS + 90))
  until eval "$condition"; do
    kill -0 "$KORVA_PID" 2>/dev/null || { cat "$STAGE/$1.out"; fail "$1's program ended on the root"; }
    [ $SECONDS -lt $end ] || { cat "$STAGE/$1.out"; fail "$1's program did not get to: $condition"; }
    sleep 0.2
  done
  kill -TERM "$(cat "$STAGE/pid")"
  local rc=0
  wait "$KORVA_PID" || rc=$?
  KORVA_PID=
  # What systemd counts as a clean stop of the unit: status 0, an end by the SIGTERM itself, or a
  # status the unit lists as a success.
  local clean=" 0 143 $(sed -n 's/^SuccessExitStatus=//p' "$unit" | tr '\n' ' ') "
  [[ $clean == *" $rc "* ]] || { cat "$STAGE/$1.out"; fail "$1's program ended with status $rc after SIGTERM"; }
  if grep -E ': not found$|cannot create|Tool could not be started' "$STAGE/$1.out" "$log"; then
    fail "$1's program misses something on the root"
  fi
}

# The manager's start: its settings applied with no gateway and no address on the board.
run_as_unit korva-nuv-manager.service /opt/korva/log/nuv_man.txt \
  'grep -qF "NUV Manager Ready" "$R/opt/korva/log/nuv_man.txt" 2>/dev/null'
echo "manager: started as its unit starts it, every tool found"
[ "$(md5sum <"$R/etc/ntpsec/ntp.conf" | cut -d' ' -f1)" = "$ntpsec_md5" ] ||
  late_fail "the manager changed ntpsec's /etc/ntpsec/ntp.conf with no gateway to name: $(diff "$STAGE/ntp.conf.shipped" "$R/etc/ntpsec/ntp.conf")"
grep -qE '<address>[^<[:space:]]+</address>' "$R/opt/korva/config/current/dds/fastdds.xml" ||
  late_fail "the manager emptied the middleware profile's address: $(grep address "$R/opt/korva/config/current/dds/fastdds.xml")"

# The system program's first cycle: it finds its tools and stores the hardware uuid.
run_as_unit korva-nuv-system.service /opt/korva/log/nuv_sys.txt '[ -s "$R/home/korva/.korva/hw_uuid" ]'
echo "system program: started as its unit starts it, hardware uuid stored, no tool missing"

# A motor unit's stop-after-exit command, as its unit runs it: with no PWM outputs on the root it
# names each one it could not set and fails; once they are there (plain files, as a board's
# sysfs reads) it sets every duty to 0 and says nothing.
stop_post=$(sed -n 's/^ExecStopPost=-//p' "$R/lib/systemd/system/korva-nuv-servo.service")
[ -n "$stop_post" ] || fail "korva-nuv-servo.service has no stop-after-exit command"
duties=()
for round in 1 2 3; do
  rc=0
  # With /proc, as on a board: the loader finds the program's own libraries through it.
  unshare -n -m sh -c "mount -t proc proc '$R/proc' && exec chroot '$R' env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin $stop_post" \
    >"$STAGE/outputs_off.out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] && break
  # A bridge's second input is tried once its first opens.
  missing=$(grep -o '/sys/class/pwm/[^ ]*/duty_cycle' "$STAGE/outputs_off.out" | sort -u || true)
  [ "$rc" -eq 1 ] && [ -n "$missing" ] || { cat "$STAGE/outputs_off.out"; fail "$stop_post: status $rc, no missing output named"; }
  for d in $missing; do mkdir -p "$R$(dirname "$d")" && echo 500000 >"$R$d" && duties+=("$d"); done
done
[ "$rc" -eq 0 ] && [ ! -s "$STAGE/outputs_off.out" ] || { cat "$STAGE/outputs_off.out"; fail "$stop_post: status $rc with every output there"; }
for d in "${duties[@]}"; do
  [ "$(cat "$R$d")" = 0 ] || late_fail "$stop_post left $d at '$(cat "$R$d")'"
done
rm -rf "$R/sys/class/pwm"
echo "stop-after-exit: '$stop_post' names each missing output and fails; with all ${#duties[@]} there, status 0 and nothing said"

# The camera board's packages: korva-opencv with its OpenCV, and the probes.
apt_install "$opencv" "$probes"
both_size=$(root_size)
[ -n "$(find "$R" -xdev -name 'libopencv_videoio.so.*' | head -1)" ] || fail "korva-opencv brought no OpenCV"
for f in bin/component_container lib/libfiducial_finder.so lib/libKorvaIO_opencv.so bin/probe_cam_opencv_ping \
  bin/probe_cam_v4l2_ping; do
  [ -e "$R/opt/korva/$f" ] || fail "$f missing after korva-opencv and korva-probes"
done
in_root /opt/korva/bin/probe_hello | grep -q Hello || fail "probe_hello on the root"
echo "root size (apt caches and lists left out): plain Debian 12 $base_size MB, with korva $korva_size MB, with korva-opencv and korva-probes as well $both_size MB"

# The next version, rebuilt from a copy of this source whose contents differ: a changed unit, a
# changed and a new factory file. The compiler cache serves what did not change.
# next_packages VERSION: its packages in NEXT/build/packages.
NEXT=$CACHE/next
next_packages() {
  local src=$NEXT/src
  rm -rf "$NEXT"
  mkdir -p "$src"
  tar -C "$SRC" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$src" -xf -
  sed -i "s/^project(korva VERSION [0-9.]* /project(korva VERSION $1 /" "$src/CMakeLists.txt"
  { printf 'korva (%s) bookworm; urgency=medium\n\n  * The package check'"'"'s next version.\n\n' "$1"
    printf ' -- Korva developers <packages@korva.example>  %s\n\n' "$(date -R)"
    cat "$SRC/deploy/debian/changelog"; } >"$src/deploy/debian/changelog"
  echo 'Documentation=man:korva-next(8)' >>"$src/deploy/systemd/korva-nuv-program.service.in"
  echo '# next' >>"$src/config/opt/korva/config/default/servo/launch_config_servo.yaml"
  echo 'added: 1' >"$src/config/opt/korva/config/default/servo/next.yaml"
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  echo "korva: rebuilding the packages as version $1 in $NEXT"
  # The build folder inside the copy, as build/ is inside the source: with the copy as the
  # cache's base folder every compile line reads as the first build's, so the cache serves it.
  local start=$SECONDS
  (export CCACHE_BASEDIR=$src
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >"$NEXT/build.log" 2>&1 &&
      cmake --build "$src/build" -j "${KORVA_JOBS:-$(nproc)}" --target korva_deliverables >>"$NEXT/build.log" 2>&1 &&
      cd "$src/build" && cpack -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >>"$NEXT/build.log" 2>&1) ||
    { tail -30 "$NEXT/build.log"; fail "the rebuild of version $1"; }
  echo "korva: rebuilt version $1 in $((SECONDS - start)) s"
}

# An upgrade to that version: the new unit and factory files are installed, the board's own
# configuration stays, and the administrator's choice of units too.
SYSTEMD_OFFLINE=1 systemctl --root="$R" disable korva-btn-reset-irq.service >/dev/null 2>&1
[ "$(unit_state korva-btn-reset-irq.service)" = disabled ] || fail "could not disable the reset button's unit"
board_copy=$(cat "$R/opt/korva/config/current/servo/launch_config_servo.yaml")
version=$(dpkg-deb -f "$main" Version)
next_version=${version%.*}.$((${version##*.} + 1))
next_packages "$next_version"
next=("$NEXT"/src/build/packages/*.deb)
[ ${#next[@]} -eq 3 ] || fail "the rebuild made ${#next[@]} packages: ${next[*]}"
apt_install "${next[@]}"
for p in korva korva-probes korva-opencv; do
  [ "$(in_root dpkg-query -W -f='${Version}' $p)" = "$next_version" ] || fail "the upgrade did not install $p $next_version"
done
[ "$(cat "$R/opt/korva/version.vmx")" = "$next_version" ] ||
  fail "the upgrade to $next_version installed the version file '$(cat "$R/opt/korva/version.vmx")'"
grep -qx 'Documentation=man:korva-next(8)' "$R/lib/systemd/system/korva-nuv-system.service" || fail "the upgrade kept the old unit"
[ "$(tail -1 "$R/opt/korva/config/default/servo/launch_config_servo.yaml")" = '# next' ] ||
  fail "the upgrade kept the old factory file"
[ "$(cat "$R/opt/korva/config/current/servo/launch_config_servo.yaml")" = "$board_copy" ] ||
  fail "the upgrade changed the board's own configuration"
[ "$(cat "$R/opt/korva/config/current/servo/next.yaml" 2>/dev/null)" = 'added: 1' ] ||
  fail "a factory file new in the upgrade was not added to the board's configuration"
[ "$(unit_state korva-btn-reset-irq.service)" = disabled ] || fail "the upgrade enabled the unit the administrator disabled"
[ "$(unit_state korva-nuv-manager.service)" = enabled ] || fail "the upgrade disabled the manager"
echo "upgrade: new unit and factory files installed, the board's configuration kept, a disabled unit kept disabled"
# The rebuild is not needed again (its tree takes about 90 MB).
rm -rf "$NEXT"
SYSTEMD_OFFLINE=1 systemctl --root="$R" enable korva-btn-reset-irq.service >/dev/null 2>&1

# A boot of the root, where systemd-nspawn can run here: systemd-container goes into a root of its
# own (not onto this machine), which boots the board root in a network of its own (loopback only).
# A unit of the check's waits for the manager's start and the units it starts, records their
# state and powers off.
boot_check() {
  local tools=$STAGE/tools
  new_root "$tools"
  R=$tools apt_install_tools
  mkdir -p "$tools/board" "$R/root/boot-check"
  cat >"$R/root/boot-check/run" <<'EOF'
#!/bin/sh
# Waits (at most 3 minutes) for the manager's start, the system program's unit active, the servo
# program's unit started and the reset button's unit ended; records what the check reads.
out=/root/boot-check
state() { systemctl show -p ActiveState --value "$1"; }
i=0
while [ $i -lt 900 ]; do
  grep -q "NUV Manager Ready" /opt/korva/log/nuv_man.txt 2>/dev/null && [ "$(state korva-nuv-system.service)" = active ] &&
    [ -n "$(systemctl show -p ExecMainStartTimestampMonotonic --value korva-nuv-servo.service | grep -v '^0$')" ] &&
    [ "$(state korva-btn-reset-irq.service)" = failed ] && break
  sleep 0.2
  i=$((i + 1))
done
for u in korva-nuv-manager korva-nuv-system korva-nuv-servo korva-btn-reset-irq dbus; do
  echo "$u $(state $u.service) $(systemctl show -p NRestarts --value $u.service) $(systemctl show -p ExecMainStatus --value $u.service)"
done >$out/units
journalctl -b --no-pager -u korva-nuv-manager.service -u korva-btn-reset-irq.service >$out/journal 2>&1
cp /opt/korva/log/nuv_man.txt $out/manager.log 2>/dev/null
timedatectl show >$out/timedatectl 2>&1
systemctl poweroff
EOF
  chmod +x "$R/root/boot-check/run"
  printf '[Unit]\nDescription=Package check at boot\nAfter=multi-user.target\n\n[Service]\nType=oneshot\nExecStart=/root/boot-check/run\n\n[Install]\nWantedBy=multi-user.target\n' \
    >"$R/etc/systemd/system/boot-check.service"
  ln -sf /etc/systemd/system/boot-check.service "$R/etc/systemd/system/multi-user.target.wants/boot-check.service"
  rm -f "$R/usr/sbin/policy-rc.d" "$R/opt/korva/log/nuv_man.txt"
  local rc=0
  # nspawn makes its root's mounts slave: the tools root is a mount of its own. Without a
  # systemd here, it registers nowhere and stays in this process's control group.
  timeout 300 unshare -m sh -c "mount --bind '$tools' '$tools' && mount --rbind /proc '$tools/proc' && \
    mount --rbind /sys '$tools/sys' && mount --rbind /dev '$tools/dev' && mount -t tmpfs tmpfs '$tools/run' && \
    mount --bind '$R' '$tools/board' && exec chroot '$tools' systemd-nspawn --quiet --boot --directory=/board \
    --private-network --register=no --keep-unit --console=pipe" </dev/null >"$STAGE/boot.out" 2>&1 || rc=$?
  printf '#!/bin/sh\nexit 101\n' >"$R/usr/sbin/policy-rc.d"
  chmod +x "$R/usr/sbin/policy-rc.d"
  rm -f "$R/etc/systemd/system/boot-check.service" "$R/etc/systemd/system/multi-user.target.wants/boot-check.service"
  case "$(boot_outcome "$STAGE/boot.out" "$R/root/boot-check/units")" in
    unbootable)
      tail -30 "$STAGE/boot.out"
      NOT_CHECKED+=("the boot: systemd-nspawn could not boot the root on this machine (status $rc), so no boot check ran")
      return 0 ;;
    unfinished)
      tail -30 "$STAGE/boot.out"
      if [ "${CI:-}" = true ]; then
        late_fail "the root booted but the boot check did not finish (status $rc)"
      else
        NOT_CHECKED+=("the boot: the root booted but the boot check did not finish (status $rc); under CI=true this fails")
      fi
      return 0 ;;
  esac
  cat "$R/root/boot-check/units"
  grep -qx 'korva-nuv-manager active 0 0' "$R/root/boot-check/units" || fail "the manager is not running after the boot"
  grep -qE '^korva-nuv-system active ' "$R/root/boot-check/units" || fail "the manager did not start the system program"
  grep -qE '^korva-nuv-servo (active|activating) ' "$R/root/boot-check/units" || fail "the manager did not start the servo program"
  grep -qx 'korva-btn-reset-irq failed 0 255' "$R/root/boot-check/units" ||
    fail "the reset button without its GPIO chip was not left failed after one attempt"
  [ "$(grep -c 'Open chip failed' "$R/root/boot-check/journal")" -eq 1 ] ||
    fail "the reset button's missing chip not logged once: $(grep -c 'Open chip failed' "$R/root/boot-check/journal")"
  if grep -h 'Failed to connect to bus' "$R/root/boot-check/journal" "$R/root/boot-check/manager.log"; then
    fail "the manager could not reach the D-Bus system bus"
  fi
  # timedated answers over the bus and knows ntpsec as the board's NTP unit.
  grep -qx 'CanNTP=yes' "$R/root/boot-check/timedatectl" ||
    fail "timedated cannot switch network time: $(cat "$R/root/boot-check/timedatectl")"
  echo "boot: the manager started the system and servo programs, timedated reached ($(grep -x 'NTP=.*' "$R/root/boot-check/timedatectl")), no 'Failed to connect to bus'; the reset button without its chip tried once"
  rm -rf "$R/root/boot-check"
}
apt_install_tools() {
  in_root sh -c "$(apt_get --no-install-recommends install systemd-container)" >"$STAGE/apt.log" 2>&1 || {
    cat "$STAGE/apt.log"
    fail "systemd-container"
  }
}
boot_check

# The README's last step before imaging a root that was installed into and booted: the root then
# holds no identity of its own.
[ -s "$R/etc/machine-id" ] && [ -s "$R/home/korva/.korva/hw_uuid" ] ||
  fail "the installed and started root has no machine id or hardware uuid to clear"
finish=$(awk '/^Before imaging a root/ { on = 1 } on && /^```sh$/ { block = 1; next } block && /^```$/ { exit } block' "$SRC/README.md")
[ -n "$finish" ] || fail "the README's step before imaging not found"
ROOT=$R sh -ec "$finish" || fail "the README's step before imaging: $finish"
[ -f "$R/etc/machine-id" ] && [ ! -s "$R/etc/machine-id" ] || fail "after the README's step /etc/machine-id is not empty"
[ ! -e "$R/home/korva/.korva/hw_uuid" ] || fail "after the README's step the hardware uuid is still there"
echo "image: the README's step before imaging leaves an empty machine id and no hardware uuid"

# Purge: what the package made or seeded goes, the board's permanent data stays.
echo 'written by the board' >"$R/opt/korva/log/nuv_sys.txt"
cp "$R/etc/ntpsec/ntp.conf" "$R/etc/ntp.conf.bak"
offline apt-get -q -y -o Dpkg::Use-Pty=0 purge korva korva-probes korva-opencv >"$STAGE/apt.log" 2>&1 || { cat "$STAGE/apt.log"; fail "purge"; }
# dpkg may only note the folders that hold the permanent data.
if grep -i 'not empty' "$STAGE/apt.log" | grep -vE "'/opt/korva(/config)?' not empty"; then
  fail "purge left folders behind"
fi
left=$(cd "$R" && find . -path ./proc -prune -o -path ./opt/korva/config/permanent -prune -o -iname '*korva*' -print |
  grep -vxE '\./opt/korva|\./opt/korva/config' || true)
[ -z "$left" ] || fail "purge left: $left"
[ "$(cat "$R/opt/korva/config/permanent/hardware.vmx")" = $'KRV0000001\nservo' ] || fail "purge removed the board's identity"
[ ! -e "$R/etc/ntp.conf" ] && [ ! -L "$R/etc/ntp.conf" ] && [ ! -e "$R/etc/ntp.conf.bak" ] ||
  fail "purge left the link /etc/ntp.conf or the manager's copy"
[ -s "$R/etc/ntpsec/ntp.conf" ] || fail "purge took ntpsec's own configuration"
echo "purge: nothing of the package left but the board's permanent data"

# An image built with apt's default takes the Recommends as well: all of them there, the units
# enabled as without them.
R=$STAGE/recommends
new_root "$R"
RECOMMENDS=1 apt_install "$main" "$probes" "$opencv"
for deb in "$main" "$probes" "$opencv"; do
  # One of each group of alternatives.
  for group in $(dpkg-deb -f "$deb" Recommends | sed 's/([^)]*)//g; s/[[:space:]]//g' | tr ',' ' '); do
    found=
    for r in ${group//|/ }; do
      in_root dpkg-query -W -f='${db:Status-Status}\n' "$r" 2>/dev/null | grep -qx installed && found=$r
    done
    [ -n "$found" ] || fail "$(dpkg-deb -f "$deb" Package) recommends $group, which an install with Recommends did not bring"
  done
done
in_root sh -c 'command -v ping' >/dev/null || fail "no ping after an install with Recommends"
for unit in korva-nuv-manager.service korva-btn-reset-irq.service; do
  [ "$(unit_state $unit)" = enabled ] || fail "$unit not enabled after an install with Recommends"
done
echo "with Recommends: all three installed, $(dpkg-deb -f "$main" Recommends) among them, boot units enabled"

if [ ${#NOT_CHECKED[@]} -gt 0 ]; then
  printf '\n*** NOT CHECKED: %s ***\n' "${NOT_CHECKED[@]}" >&2
fi
if [ ${#LATE[@]} -gt 0 ]; then
  printf 'FAIL: %s\n' "${LATE[@]}" >&2
  exit 1
fi
