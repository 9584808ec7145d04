#!/usr/bin/env bash
# Installs the build into a staging board root and checks what lands: every deliverable, nothing
# of the simulators, tests, benchmarks or fuzz targets, no build-tree path in any run path, every
# library resolved inside the tree, the configuration seeded without overwriting a board's own,
# units that systemd accepts, and an installed program running on that root.
# usage: install_test.sh SOURCE_DIR BUILD_DIR
SRC=$1 BUILD=$2
. "$SRC/deploy/test/lib.sh"
claim_domain
STAGE=$(mktemp -d)
ROOT=$STAGE/root
install_to() { DESTDIR=$ROOT cmake --install "$BUILD" --prefix / >/dev/null; }
install_to
OPT=$ROOT/opt/korva

# Every deliverable where it belongs; bin/ holds nothing else.
while read -r kind name; do
  case "$kind" in
    bin) [ -x "$OPT/bin/$name" ] || fail "missing program $name" ;;
    lib) compgen -G "$OPT/lib/$name.so*" >/dev/null || fail "missing library $name" ;;
  esac
done < <(grep -v '^#' "$SRC/deploy/test/deliverables.txt")
extra=$(comm -13 <(awk '$1 == "bin" { print $2 }' "$SRC/deploy/test/deliverables.txt" | sort) <(ls "$OPT/bin" | sort))
[ -z "$extra" ] || fail "programs that are no deliverable: $extra"
found=$(cd "$ROOT" && find . \( -iname '*sim*' -o -iname '*test*' -o -iname '*bench*' -o -iname '*fuzz*' -o -name 'korva-ws' \) -print)
[ -z "$found" ] || fail "installed from simulators or tests: $found"

# Run paths: relative to the file, never into the build tree; every library found in the tree or
# on the system, without LD_LIBRARY_PATH. A library nothing needs and nobody loads has no place.
needed=""
while IFS= read -r f; do
  dyn=$(readelf -d "$f")
  if grep -q "$BUILD" <<<"$dyn"; then fail "build-tree path in $f: $(grep -E 'RPATH|RUNPATH' <<<"$dyn")"; fi
  if grep -qE 'NEEDED.*lib(Korva|rclcpp|korva_|fiducial|tf2_ros|detector|.*rosidl_typesupport_introspection_cpp)' <<<"$dyn"; then
    grep -qF 'Library runpath: [$ORIGIN/../lib]' <<<"$dyn" || fail "no \$ORIGIN run path in $f"
  fi
  missing=$(env -u LD_LIBRARY_PATH ldd "$f" 2>&1 | grep 'not found' || true)
  [ -z "$missing" ] || fail "$f: $missing"
  needed+=$(sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' <<<"$dyn")$'\n'
done < <(elf_files "$OPT")
for lib in "$OPT"/lib/*.so*; do
  base=$(basename "$lib")
  grep -qxF "$base" <<<"$needed" && continue
  grep -qE "^lib ${base%%.so*}\$" "$SRC/deploy/test/deliverables.txt" && continue
  [ "$base" = libKorvaIO_opencv.so ] && continue  # the camera plugin, opened beside libKorvaIO
  fail "library nothing needs: $base"
done

# The factory tree and the versions; current/ seeded from it; a board's own files kept on reinstall.
diff -r "$SRC/config/opt/korva/config/default" "$OPT/config/default" || fail "factory tree differs"
diff -r "$OPT/config/default" "$OPT/config/current" || fail "current not seeded from the factory tree"
version=$(sed -n 's/^project(korva VERSION \([0-9.]*\) .*/\1/p' "$SRC/CMakeLists.txt")
[ "$(cat "$OPT/version.vmx")" = "$version" ] || fail "version file: '$(cat "$OPT/version.vmx")', built as $version"
cmp "$SRC/config/opt/korva/firmware_version.vmx" "$OPT/firmware_version.vmx" || fail "firmware version file"
[ -d "$OPT/log" ] && [ -d "$OPT/config/permanent" ] || fail "log or permanent folder missing"
[ -d "$ROOT/home/korva" ] || fail "no home folder for the hardware uuid"
grep -q '^export ROS_DOMAIN_ID="0"$' "$OPT/script/env_humble.sh" || fail "middleware script not seeded"
echo 'node: {mode: 1}' >"$OPT/config/current/zrw/launch_config_zrw.yaml"
rm "$OPT/config/current/manager/launch_param_manager.yaml"
echo 'export ROS_DOMAIN_ID="7"' >"$OPT/script/env_humble.sh"
printf 'S1\nservo\n' >"$OPT/config/permanent/hardware.vmx"
echo 5 >"$OPT/config/permanent/actuator-zero"
install_to
[ "$(cat "$OPT/config/current/zrw/launch_config_zrw.yaml")" = 'node: {mode: 1}' ] || fail "install overwrote current/"
cmp "$OPT/config/default/manager/launch_param_manager.yaml" "$OPT/config/current/manager/launch_param_manager.yaml" \
  || fail "a missing current file was not restored"
[ "$(cat "$OPT/script/env_humble.sh")" = 'export ROS_DOMAIN_ID="7"' ] || fail "install overwrote the middleware script"
[ "$(cat "$OPT/config/permanent/hardware.vmx")" = $'S1\nservo' ] || fail "install touched permanent/"
[ "$(cat "$OPT/config/permanent/actuator-zero")" = 5 ] || fail "install touched permanent/"
echo "tree: every deliverable, run paths relative, configuration kept"

# Units: one per device type, the system program's, the manager's and the reset button's.
"$SRC/deploy/test/verify_units.sh" "$ROOT"

# The installed system program, on the staging root itself (fresh configuration again).
rm -rf "$OPT/config/current" "$OPT/config/permanent" "$OPT/script"
install_to
start_system "$ROOT"
