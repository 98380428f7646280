#!/usr/bin/env bash
# The Debian packages on a system without the build tree.
#
#   install_test.sh --build BUILD_DIR --source SOURCE_DIR --work WORK_DIR [--cpack CPACK]
#
# 1. cpack makes quox-config_*.deb and quox-config-sim_*.deb from BUILD_DIR.
# 2. Their fields and contents: dependencies from dpkg-shlibdeps and none of the
#    test tool-chain; the programs, page, desktop entry, metainfo and icons; the
#    desktop entry and metainfo validate.
# 3. In a mount and network namespace of its own, an overlay over / (writes go to a
#    tmpfs) becomes the root of a chroot in which /work, /tmp, the source and the
#    build tree are empty; `dpkg -i` installs both packages there, and from their
#    installed places: quox-sim plays a unit on 127.0.0.1, `quox-config --stdio`
#    answers get_app_info and connects to it, `quox-config --serve` serves the
#    installed page, and the window (under Xvfb) loads the installed page.
# Needs root (unshare, mount, chroot). Nothing outside the namespace changes.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "package test: $*"; }

if [ "${1:-}" = --inside ]; then
  # ---- step 3, inside the namespace ----------------------------------------------
  shift
  pkgs=$1 source=$2 build=$3 here=$4
  ip link set lo up
  top=$(mktemp -d /tmp/quox-pkg-root.XXXXXX)
  mount -t tmpfs -o mode=0755 quox-pkg "$top"
  mkdir "$top/upper" "$top/overlay-work" "$top/root" "$top/carry"
  cp "$pkgs"/*.deb "$here/page_check.js" "$here/installed_checks.sh" "$top/carry/"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/overlay-work" "$top/root"
  root=$top/root
  # Hide everything the build left, and the home folders.
  for d in /work "$source" "$build" /tmp /var/tmp /root /home; do
    if [ -d "$root$d" ]; then mount -t tmpfs -o mode=1777 hidden "$root$d"; fi
  done
  mkdir -p "$root/tmp/carry"
  mount --bind "$top/carry" "$root/tmp/carry"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs -o mode=0755 run "$root/run"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    /bin/bash /tmp/carry/installed_checks.sh "$source" "$build" </dev/null
fi

# ---- steps 1 and 2, in the test's own process -------------------------------------
build= source= work= cpack=cpack
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --source) source=$(cd "$2" && pwd); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --cpack) cpack=$2; shift 2 ;;
    *) fail "unknown argument $1" ;;
  esac
done
[ -n "$build" ] && [ -n "$source" ] && [ -n "$work" ] || fail "usage: install_test.sh --build DIR --source DIR --work DIR"
[ "$(id -u)" -eq 0 ] || fail "needs root (unshare, mount, chroot)"
here=$(cd "$(dirname "$0")" && pwd)
for tool in "$cpack" dpkg-deb desktop-file-validate appstreamcli unshare chroot; do
  command -v "$tool" >/dev/null || fail "$tool missing (bash scripts/setup test)"
done

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
SECONDS=0
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack"; }
mkdir "$work/pkgs"
mv "$work"/cpack/*.deb "$work/pkgs/"
made=$SECONDS
app_deb=$(ls "$work"/pkgs/quox-config_*.deb)
sim_deb=$(ls "$work"/pkgs/quox-config-sim_*.deb)
arch=$(dpkg --print-architecture)
version=$(dpkg-deb -f "$app_deb" Version)
[ "$(basename "$app_deb")" = "quox-config_${version}_${arch}.deb" ] || fail "package name $(basename "$app_deb")"
note "made $(basename "$app_deb") and $(basename "$sim_deb") in ${made} s"

# Dependencies: found by dpkg-shlibdeps (so versioned library packages), none of the tests'.
for deb in "$app_deb" "$sim_deb"; do
  depends=$(dpkg-deb -f "$deb" Depends)
  note "$(dpkg-deb -f "$deb" Package) depends on: $depends"
  [ -n "$depends" ] || fail "$deb: no dependencies (dpkg-shlibdeps did not run?)"
  grep -q 'libc6 (>= ' <<<"$depends" || fail "$deb: no versioned libc6 dependency"
  if grep -Eq 'gtest|gmock|benchmark|chromium|nodejs|npm|xvfb|xauth|appstream|desktop-file-utils|-dev\b' <<<"$depends"; then
    fail "$deb depends on part of the test or build tool-chain"
  fi
done
grep -q 'libwebkit2gtk-4.1-0' <<<"$(dpkg-deb -f "$app_deb" Depends)" || fail "the tool does not depend on WebKitGTK"
grep -q 'libcurl4' <<<"$(dpkg-deb -f "$app_deb" Depends)" || fail "the tool does not depend on libcurl (opened at run time)"
if grep -Eq 'webkit|gtk' <<<"$(dpkg-deb -f "$sim_deb" Depends)"; then fail "the simulator depends on GTK or WebKit"; fi

# Contents.
dpkg-deb -c "$app_deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/app-files"
for f in /usr/bin/quox-config /usr/libexec/quox-config/quox-config-window \
         /usr/share/quox-config/web/index.html /usr/share/quox-config/web/js/main.js /usr/share/quox-config/web/js/views/units.js \
         /usr/share/applications/io.quox.Config.desktop /usr/share/metainfo/io.quox.Config.metainfo.xml \
         /usr/share/icons/hicolor/scalable/apps/io.quox.Config.svg \
         /usr/share/icons/hicolor/48x48/apps/io.quox.Config.png /usr/share/icons/hicolor/64x64/apps/io.quox.Config.png \
         /usr/share/icons/hicolor/128x128/apps/io.quox.Config.png /usr/share/icons/hicolor/256x256/apps/io.quox.Config.png; do
  grep -qx "$f" "$work/app-files" || fail "$f not in the package"
done
if grep -Eq '^/usr/(include|lib/.*\.a$)|quox-sim|_test$|_bench$' "$work/app-files"; then
  fail "the package carries files of the build or the tests: $(grep -E '^/usr/(include|lib/.*\.a$)|quox-sim|_test$|_bench$' "$work/app-files" | head -3)"
fi
[ "$(dpkg-deb -c "$sim_deb" | awk '{print $NF}' | grep -c -v '/$')" = 1 ] || fail "the simulator package carries more than quox-sim"

# The desktop entry and the metainfo, as installed.
dpkg-deb -x "$app_deb" "$work/unpacked"
desktop-file-validate "$work/unpacked/usr/share/applications/io.quox.Config.desktop" || fail "desktop entry does not validate"
appstreamcli validate --no-net "$work/unpacked/usr/share/metainfo/io.quox.Config.metainfo.xml" || fail "metainfo does not validate"
grep -q "<release version=\"$(dpkg-deb -f "$app_deb" Version | sed 's/[+~].*//')\"" \
  "$work/unpacked/usr/share/metainfo/io.quox.Config.metainfo.xml" || fail "the metainfo names no release of this version"

# Step 3: a system without the build tree.
unshare --mount --net --propagation private bash "$0" --inside "$work/pkgs" "$source" "$build" "$here" \
  || fail "installed packages did not work"
note "installed and tried in $((SECONDS - made)) s"
echo "package test: passed"
