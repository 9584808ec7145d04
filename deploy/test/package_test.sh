#!/usr/bin/env bash
# Packages what the build made (no rebuild), shows the packages' dependencies, unpacks the
# runtime package into a scratch board root, configures it as dpkg would, and starts the system
# program from it.
# usage: package_test.sh SOURCE_DIR BUILD_DIR
SRC=$1 BUILD=$2
. "$SRC/deploy/test/lib.sh"
claim_domain
STAGE=$(mktemp -d)
start=$SECONDS
# gzip rather than the packages' xz: the same contents in half the time.
cpack --config "$BUILD/CPackConfig.cmake" -B "$STAGE/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$STAGE/cpack.log" 2>&1 || { cat "$STAGE/cpack.log"; fail cpack; }
grep -q 'preinstall' "$STAGE/cpack.log" && grep -qE '^\[[0-9]+/[0-9]+\]' "$STAGE/cpack.log" && fail "cpack rebuilt the tree"
echo "packages made in $((SECONDS - start)) s"
arch=$(dpkg --print-architecture)
main=$(ls "$STAGE"/out/korva_*_"$arch".deb) probes=$(ls "$STAGE"/out/korva-probes_*_"$arch".deb)
opencv=$(ls "$STAGE"/out/korva-opencv_*_"$arch".deb)

info=$(dpkg-deb --info "$main")
echo "$info" | grep -E 'Package|Version|Architecture|Depends|Installed-Size'
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for lib in libfastrtps libyaml-cpp libprotobuf libspdlog libgpiod libc6 systemd 'default-dbus-system-bus | dbus-system-bus'; do
  grep -qF "$lib" <<<"$depends" || fail "korva does not depend on $lib: $depends"
done
# OpenCV only where a camera board installs korva-opencv.
if grep -qE 'libopencv|libapriltag' <<<"$depends"; then fail "korva depends on OpenCV or AprilTag: $depends"; fi
oinfo=$(dpkg-deb --info "$opencv")
for dep in 'korva (= ' libopencv-videoio libopencv-imgcodecs libapriltag; do
  grep -qF "$dep" <<<"$(sed -n 's/^ Depends: //p' <<<"$oinfo")" || fail "korva-opencv does not depend on $dep: $oinfo"
done
grep -q postinst <<<"$info" || fail "no postinst"
pinfo=$(dpkg-deb --info "$probes")
grep -qE '^ Depends: .*korva \(= [0-9.]+\)' <<<"$pinfo" || fail "probes do not depend on korva: $pinfo"
# Binaries with packed relative relocations load on glibc 2.36 and later only: both packages say
# so, once.
if readelf -V "$BUILD/bin/korva_nuv_system" | grep -q GLIBC_ABI_DT_RELR; then
  for deps in "$depends" "$(sed -n 's/^ Depends: //p' <<<"$pinfo")"; do
    [ "$(grep -oE '(^|, )libc6 \([^)]*\)' <<<"$deps" | sed 's/^, //')" = 'libc6 (>= 2.36)' ] ||
      fail "packed relocations need libc6 (>= 2.36), once: $deps"
  done
fi
du -k "$main" "$probes" "$opencv"

# The packages split the install tree; the board's own configuration is in neither.
contents=$(dpkg-deb -c "$main")
grep -q ' ./opt/korva/bin/korva_nuv_manager$' <<<"$contents" || fail "manager not packaged"
grep -q ' ./lib/systemd/system/korva-nuv-zrw.service$' <<<"$contents" || fail "units not packaged"
if grep -qE ' ./opt/korva/(config/(current|permanent)|script)/.' <<<"$contents"; then
  fail "a board's own files are packaged"
fi
if dpkg-deb -c "$main" | grep -q '/probe_'; then fail "probes in the runtime package"; fi
# What links OpenCV is in korva-opencv alone: the plugin, the component with its container and
# the OpenCV camera probes.
ocontents=$(dpkg-deb -c "$opencv")
for f in bin/component_container lib/libfiducial_finder.so lib/libKorvaIO_opencv.so bin/probe_cam_opencv_ping \
  bin/probe_cam_opencv_read bin/probe_cam_opencv_settings; do
  grep -q " ./opt/korva/$f\$" <<<"$ocontents" || fail "$f not in korva-opencv"
done
if grep -qE 'opencv|fiducial|component_container' <<<"$contents$(dpkg-deb -c "$probes")"; then
  fail "korva or korva-probes holds what links OpenCV"
fi
[ $(( $(dpkg-deb -c "$probes" | grep -c ' ./opt/korva/bin/probe_') + $(grep -c ' ./opt/korva/bin/probe_' <<<"$ocontents") )) \
  -eq "$(grep -c '^bin probe_' "$SRC/deploy/test/deliverables.txt")" ] || fail "probe packages incomplete"

ROOT=$STAGE/root
dpkg -x "$main" "$ROOT"
dpkg -x "$probes" "$ROOT"
# An upgrade over a board with its own configuration: postinst fills in, never overwrites.
mkdir -p "$ROOT/opt/korva/config/current/zrw"
echo 'node: {mode: 1}' >"$ROOT/opt/korva/config/current/zrw/launch_param_zrw.yaml"
# ntpsec's configuration, where Debian's ntpsec has it.
mkdir -p "$ROOT/etc/ntpsec"
ntpsec_conf=$'driftfile /var/lib/ntpsec/ntp.drift\npool 0.debian.pool.ntp.org iburst'
echo "$ntpsec_conf" >"$ROOT/etc/ntpsec/ntp.conf"
dpkg-deb -e "$main" "$STAGE/control"
DPKG_ROOT=$ROOT DPKG_MAINTSCRIPT_PACKAGE=korva sh "$STAGE/control/postinst" configure
# The manager's /etc/ntp.conf is ntpsec's file, through a link that resolves inside the root.
[ "$(readlink "$ROOT/etc/ntp.conf")" = ntpsec/ntp.conf ] && [ "$(cat "$ROOT/etc/ntp.conf")" = "$ntpsec_conf" ] ||
  fail "/etc/ntp.conf does not lead to ntpsec's configuration: $(ls -l "$ROOT/etc/ntp.conf" 2>&1)"
[ "$(cat "$ROOT/opt/korva/config/current/zrw/launch_param_zrw.yaml")" = 'node: {mode: 1}' ] || fail "postinst overwrote current/"
cp "$ROOT/opt/korva/config/default/zrw/launch_param_zrw.yaml" "$ROOT/opt/korva/config/current/zrw/"
diff -r "$ROOT/opt/korva/config/default" "$ROOT/opt/korva/config/current" || fail "postinst did not seed current/"
"$ROOT/opt/korva/bin/probe_hello" | grep -qi hello || fail "probe_hello from the package"

# The boot units: enabled by the first configure though no systemd runs; an upgrade's configure
# keeps a unit the administrator disabled.
enabled() { [ -L "$ROOT/etc/systemd/system/multi-user.target.wants/$1" ]; }
for unit in korva-nuv-manager.service korva-btn-reset-irq.service; do
  enabled $unit || fail "$unit not enabled by the first install"
done
SYSTEMD_OFFLINE=1 systemctl --root="$ROOT" disable korva-btn-reset-irq.service >/dev/null 2>&1
enabled korva-btn-reset-irq.service && fail "could not disable the reset button's unit"
# An /etc/ntp.conf of the administrator's is theirs, over an upgrade and a purge.
rm "$ROOT/etc/ntp.conf"
echo 'server 10.0.0.5 iburst' >"$ROOT/etc/ntp.conf"
DPKG_ROOT=$ROOT DPKG_MAINTSCRIPT_PACKAGE=korva sh "$STAGE/control/postinst" configure 3.3.0 2>"$STAGE/postinst.err"
[ ! -L "$ROOT/etc/ntp.conf" ] && [ "$(cat "$ROOT/etc/ntp.conf")" = 'server 10.0.0.5 iburst' ] ||
  fail "the upgrade replaced the administrator's /etc/ntp.conf"
grep -q "not ntpsec's" "$STAGE/postinst.err" || fail "no note that the manager edits a file ntpsec does not read"
enabled korva-btn-reset-irq.service && fail "an upgrade enabled the unit the administrator disabled"
enabled korva-nuv-manager.service || fail "an upgrade disabled the manager"
echo "units: enabled at the first install, a disabled one kept over an upgrade"
start_system "$ROOT"

# Purge: what the package seeded goes with its enablement; the board's permanent data stays.
# First what dpkg removes: the packages' files, then their folders that are left empty.
packaged=$(for deb in "$main" "$probes"; do dpkg-deb -c "$deb"; done | awk '{ sub(/^\./, "", $6); print $1, $6 }')
for f in $(awk '$1 !~ /^d/ { print $2 }' <<<"$packaged"); do rm -f "$ROOT$f"; done
for d in $(awk '$1 ~ /^d/ { print $2 }' <<<"$packaged" | sort -r); do rmdir "$ROOT$d" 2>/dev/null || true; done
DPKG_ROOT=$ROOT DPKG_MAINTSCRIPT_PACKAGE=korva sh "$STAGE/control/postrm" purge
left=$(cd "$ROOT" && find . -path ./proc -prune -o -path ./opt/korva/config/permanent -prune -o \
  \( -path '*korva*' -o -path './var/lib/systemd/*' \) -print | grep -vxE '\./opt/korva|\./opt/korva/config' || true)
[ -z "$left" ] || fail "purge left: $left"
[ -s "$ROOT/opt/korva/config/permanent/hardware.vmx" ] || fail "purge removed the board's identity"
[ "$(cat "$ROOT/etc/ntp.conf")" = 'server 10.0.0.5 iburst' ] || fail "purge removed the administrator's /etc/ntp.conf"
echo "purge: nothing of the package left but the board's permanent data"
