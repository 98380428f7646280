#!/usr/bin/env bash
# Run by install_test.sh as root of a chroot (an overlay over /, in a mount and
# network namespace of its own) where the source and build trees are empty:
# installs the packages from /tmp/carry and tries them from their installed places.
# Arguments: SOURCE_DIR BUILD_DIR (to check that they are hidden).
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "package test (installed): $*"; }
source=$1 build=$2
for d in "$source" "$build" /work; do
  [ -z "$(ls -A "$d" 2>/dev/null)" ] || fail "$d is not hidden"
done
export DEBIAN_FRONTEND=noninteractive
# A machine that has the packages installed already: start from without them
# (this changes only the overlay).
dpkg --purge quox-config quox-config-sim >/dev/null 2>&1 || true
[ ! -e /usr/bin/quox-config ] || fail "/usr/bin/quox-config belongs to no package"
dpkg -i /tmp/carry/quox-config_*.deb /tmp/carry/quox-config-sim_*.deb >/tmp/dpkg.log 2>&1 \
  || { cat /tmp/dpkg.log >&2; fail "dpkg -i"; }
[ "$(dpkg-query -W -f='${Status}' quox-config)" = "install ok installed" ] || fail "quox-config not installed"
[ "$(dpkg -S /usr/bin/quox-config)" = "quox-config: /usr/bin/quox-config" ] || fail "owner of /usr/bin/quox-config"
for f in /usr/bin/quox-config /usr/libexec/quox-config/quox-config-window /usr/bin/quox-sim; do
  [ -x "$f" ] || fail "$f missing"
  libs=$(ldd "$f")
  if grep -q 'not found' <<<"$libs"; then echo "$libs" >&2; fail "$f: libraries not found"; fi
done
note "installed: $(dpkg-query -W -f='${Package} ${Version}, ' quox-config quox-config-sim)"

# A simulated unit on 127.0.0.1:6601; its first line says it listens.
mkfifo /tmp/sim.out
quox-sim --unit 127.0.0.1 --disc-port=-1 >/tmp/sim.out 2>/tmp/sim.err &
sim=$!
exec 3</tmp/sim.out
IFS= read -r -t 30 _ <&3 || { cat /tmp/sim.err >&2; fail "quox-sim did not start"; }
cat <&3 >/dev/null &

# The command line: one call per line, one answer per line (calls run side by side;
# at the end of input the program gives them 0.8 s, ample for these two).
out=$(printf '%s\n' \
  '{"id": 1, "op": "get_app_info"}' \
  '{"id": 2, "op": "connect_bridge", "args": ["127.0.0.1", 6601]}' \
  | timeout 60 /usr/bin/quox-config --stdio --settings /tmp/settings.json 2>/tmp/stdio.err) \
  || { cat /tmp/stdio.err >&2; fail "quox-config --stdio exited with an error"; }
echo "$out" | sed 's/^/  stdio: /'
info=$(grep '^{"id": 1, "result": {' <<<"$out") || fail "no get_app_info answer"
app_version=$(sed -n 's/.*"app_version": "\([^"]*\)".*/\1/p' <<<"$info")
[ "${app_version//-/+}" = "$(dpkg-query -W -f='${Version}' quox-config)" ] \
  || fail "the program says version $app_version, the package another"
grep '^{"id": 2, ' <<<"$out" | grep -q '"success": true' || fail "connect_bridge did not succeed"
kill "$sim" 2>/dev/null || true

# Browser mode serves the installed page.
quox-config --serve --bind 127.0.0.1:0 --settings /tmp/settings.json >/tmp/serve.out 2>/tmp/serve.err &
serve=$!
url=
for _ in $(seq 1 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[A-Za-z0-9_-]*' /tmp/serve.out || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat /tmp/serve.err >&2; fail "quox-config --serve printed no address"; }
port=${url#http://127.0.0.1:}; port=${port%%/*}
exec 4<>"/dev/tcp/127.0.0.1/$port"
printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "/${url#http://127.0.0.1:$port/}" "$port" >&4
page=$(timeout 20 cat <&4 || true)
exec 4>&-
kill "$serve" 2>/dev/null || true
# Source and build trees are hidden: a page served can only be the installed one.
[[ "${page%%$'\n'*}" == *" 200 "* ]] || { printf '%s\n' "${page:0:500}" >&2; fail "browser mode: no page"; }
grep -qF "$(grep -m1 '<title' /usr/share/quox-config/web/index.html)" <<<"$page" \
  || fail "browser mode served another page than the installed one"
note "browser mode serves /usr/share/quox-config/web/index.html"

# The window (the menu entry's command) loads the installed page.
if command -v xvfb-run >/dev/null; then
  QUOX_TEST_SCRIPT=/tmp/carry/page_check.js QUOX_TEST_ARTIFACTS=/tmp/window \
    timeout 120 xvfb-run -a /usr/bin/quox-config --settings /tmp/settings.json >/tmp/window.out 2>&1 \
    || { cat /tmp/window.out >&2; fail "the installed window did not load the installed page"; }
  grep -q 'page: installed page loaded' /tmp/window.out || { cat /tmp/window.out >&2; fail "window: no word from the page"; }
  note "the window loads /usr/share/quox-config/web/index.html"
else
  note "xvfb-run missing: window not tried"
fi

dpkg -r quox-config quox-config-sim >/dev/null || fail "dpkg -r"
[ ! -e /usr/bin/quox-config ] || fail "quox-config left behind after removal"
note "removed cleanly"
