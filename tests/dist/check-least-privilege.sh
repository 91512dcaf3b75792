#!/usr/bin/env bash
# Least privilege as a user's machine has it: the build installed into a folder with
# `cmake --install`, `install a` run from where the install put it, then the window and the
# program without windows run as nobody in the capture group. Checks that capture and blocking
# work, that the monitor's process holds no capability while the capture helper holds exactly
# cap_net_admin and cap_net_raw, and that `kill -9` of the monitor leaves no blocking rule.
# Everything runs in a network namespace and a mount namespace of its own (the capture group
# that `install a` makes goes into a copy of /etc); nothing outside changes.
#   check-least-privilege.sh BUILD_DIR        exit 77: skipped
set -uo pipefail
build=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then echo "needs root (namespaces, file capabilities); runs in CI"; exit 77; fi
for tool in ip nft getcap setpriv unshare; do
  command -v "$tool" >/dev/null || { echo "no $tool here"; exit 77; }
done
if [ -z "${TW_IN_PRIVATE_ETC:-}" ]; then
  exec unshare --mount --propagation private env TW_IN_PRIVATE_ETC=1 "$0" "$@"
fi

dir=$(mktemp -d /var/tmp/tw-leastpriv-XXXXXX)
ns=twlp$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  umount /etc 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
in_ns() { ip netns exec "$ns" "$@"; }
drops() { in_ns nft list ruleset 2>/dev/null | grep -c drop; }
caps_of() { grep -E '^CapEff:' "/proc/$1/status" 2>/dev/null | awk '{print $2}'; }
helper_of() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    grep -q '^Name:[[:space:]]tarnwatch-captu' "/proc/$child/status" 2>/dev/null && { echo "$child"; return; }
  done
}

cp -a /etc "$dir/etc" && sed -i '/^tarnwatch:/d' "$dir/etc/group" "$dir/etc/gshadow" &&
  mount --bind "$dir/etc" /etc || { echo "cannot make a private /etc"; exit 77; }

chmod 755 "$dir"
cmake --install "$build" --prefix "$dir/usr" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
libexec=$dir/usr/libexec/tarnwatch
ip netns add "$ns" || exit 77
in_ns ip link add tw0 type veth peer name tw1
for l in lo tw0 tw1; do in_ns ip link set "$l" up; done
in_ns ip addr add 10.79.0.1/24 dev tw0

(cd "$libexec" && in_ns ./install a >/dev/null)
status=$?
[ $status -eq 95 ] && { echo "the file system under /var/tmp cannot hold file capabilities"; exit 77; }
[ $status -eq 0 ] || fail "install a exited with $status"
[ "$(getcap "$libexec/tarnwatch-capture" | awk '{print $2}')" = cap_net_admin,cap_net_raw=ep ] ||
  fail "the helper holds '$(getcap "$libexec/tarnwatch-capture")'"
[ "$(stat -c '%a %U:%G' "$libexec/tarnwatch-capture")" = "750 root:tarnwatch" ] ||
  fail "the helper is $(stat -c '%a %U:%G' "$libexec/tarnwatch-capture")"
[ -z "$(getcap "$dir/usr/bin/tarnwatch")" ] || fail "the monitor holds $(getcap "$dir/usr/bin/tarnwatch")"
gid=$(getent group tarnwatch | cut -d: -f3)
[ -n "$gid" ] || { fail "install a made no group tarnwatch"; exit 1; }

home=$dir/home
mkdir -p "$home/config/Calderwick" "$dir/run"
printf 'INCLUDED\r\nProtocol==UDP and LocalPort==5599\r\n' >"$home/Block.rul"
printf '[Genenal]\nShowWizard=0\nStartWithBlock=1\n' >"$home/config/Calderwick/Tarnwatch.conf"
chown -R nobody: "$home" "$dir/run"
chmod 700 "$dir/run"
as_nobody() {
  exec ip netns exec "$ns" setpriv --reuid=nobody --regid=nogroup --groups="$gid" --inh-caps=-all \
    env -i HOME="$home" TARNWATCH_HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$dir/run" QT_QPA_PLATFORM=offscreen "$@"
}
# Waits for the monitor $1 to block; then checks who holds what.
check_running() {
  local what=$1 pid=$2 helper
  for _ in $(seq 100); do [ "$(drops)" -gt 0 ] && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  [ "$(drops)" -gt 0 ] || fail "$what: no drop rule while it ran"
  [ "$(caps_of "$pid")" = 0000000000000000 ] || fail "$what: the monitor's CapEff is $(caps_of "$pid")"
  helper=$(helper_of "$pid")
  [ -n "$helper" ] || { fail "$what: no capture helper"; return; }
  [ "$(caps_of "$helper")" = 0000000000003000 ] || fail "$what: the helper's CapEff is $(caps_of "$helper")"
  grep -q "^Uid:[[:space:]]65534[[:space:]]" "/proc/$helper/status" || fail "$what: the helper is not nobody's"
  echo "$what: monitor $pid CapEff $(caps_of "$pid"), helper $helper CapEff $(caps_of "$helper")"
}

# The program without windows: captures a ping's packets and blocks the rule file's port.
(as_nobody "$dir/usr/bin/tarnwatch" --headless --capture tw0 --seconds 4 --block --mode packet \
  --export "$home/list.txt" >"$dir/headless.out" 2>&1) &
pid=$!
pids+=("$pid")
check_running headless "$pid"
in_ns ping -c 3 -i 0.2 -W 1 10.79.0.2 >/dev/null 2>&1
wait "$pid" || fail "headless exited with $?: $(cat "$dir/headless.out")"
grep -q ARP "$home/list.txt" 2>/dev/null || fail "headless listed no packet: $(cat "$home/list.txt" "$dir/headless.out")"
[ "$(drops)" -eq 0 ] || fail "headless left $(drops) drop rules"

# The window, killed outright once it blocks: its helper takes the rules away.
(as_nobody "$dir/usr/bin/tarnwatch" --capture tw0 >"$dir/window.out" 2>&1) &
pid=$!
pids+=("$pid")
check_running window "$pid"
helper=$(helper_of "$pid")
kill -9 "$pid"
for _ in $(seq 50); do [ "$(drops)" -eq 0 ] && break; sleep 0.1; done
[ "$(drops)" -eq 0 ] || fail "kill -9 of the window left $(drops) drop rules"
in_ns nft list tables | grep -q 'kv_nfilter_' && fail "a monitor's table outlived it"
in_ns nft list tables | grep -q 'netdev kv_nfilter$' || fail "the installed table went too"
for _ in $(seq 50); do [ -n "$helper" ] && kill -0 "$helper" 2>/dev/null || break; sleep 0.1; done
[ -n "$helper" ] && kill -0 "$helper" 2>/dev/null && fail "the helper outlived its monitor"
grep -q "Can't open the filter driver" "$home/Error.txt" 2>/dev/null && fail "Error.txt: $(cat "$home/Error.txt")"

(cd "$libexec" && in_ns ./install x >/dev/null) || fail "install x exited with $?"
[ -z "$(getcap "$libexec/tarnwatch-capture")" ] || fail "install x left the helper's capabilities"
[ "$failures" -eq 0 ] && echo "OK: capture and blocking as nobody; the helper alone holds the rights"
exit $((failures > 0))
