#!/usr/bin/env bash
# Builds the Debian package and installs, upgrades and removes it on this machine, as root.
# Every package step runs inside a network namespace of its own, so the table the package's
# scripts make never reaches this machine's nftables; the files go to /usr for real and are
# removed again whatever happens.
#   check-package.sh BUILD_DIR DEMO.pcap        exit 77: skipped
set -uo pipefail
build=$1
demo=$2
if [ "$(id -u)" -ne 0 ]; then echo "needs root (installs a package); runs in CI"; exit 77; fi
for tool in dpkg cpack ip nft getcap capsh setpriv; do
  command -v "$tool" >/dev/null || { echo "no $tool here"; exit 77; }
done

# One run at a time on this machine: several build folders may run this test.
exec 9>/run/tarnwatch-package-test.lock
flock -w 600 9 || { echo "FAIL: another run held the package test's lock for 10 minutes"; exit 1; }

scratch=$(mktemp -d /tmp/tw-package-XXXXXX)
ns=twdeb$$
cleanup() {
  # A run that failed half way must not leave the package, its table or its namespace behind.
  if dpkg-query -W -f='${Status}' tarnwatch 2>/dev/null | grep -q installed; then
    ip netns exec "$ns" dpkg --purge tarnwatch >/dev/null 2>&1 || dpkg --purge tarnwatch >/dev/null 2>&1
  fi
  # The other packages' triggers (man-db, the menu and icon caches), deferred until now: once
  # instead of at every step.
  dpkg --triggers-only --pending >/dev/null 2>&1
  ip netns del "$ns" 2>/dev/null
  # The capture group the package's install step made, when this machine had none before.
  [ "$group_before" = 1 ] || groupdel tarnwatch 2>/dev/null
  rm -rf "$scratch"
}
group_before=0
getent group tarnwatch >/dev/null && group_before=1
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
# Namespaces of earlier runs that were killed outright.
for old in $(ip netns list | grep -o '^twdeb[0-9]*'); do
  kill -0 "${old#twdeb}" 2>/dev/null || ip netns del "$old"
done
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step() { echo "$SECONDS s: $*"; }
in_ns() { ip netns exec "$ns" "$@"; }
dpkg_ns() { ip netns exec "$ns" dpkg --no-triggers "$@"; }
caps() { getcap "$1" 2>/dev/null | awk '{print $2}'; }
has_table() { in_ns nft list table netdev kv_nfilter >/dev/null 2>&1; }

# A package left over from an earlier run killed outright is ours: take it away first.
if dpkg-query -W -f='${Status}' tarnwatch 2>/dev/null | grep -q installed; then
  dpkg --no-triggers --purge tarnwatch >/dev/null 2>&1
fi

step cpack
(cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$build"/tarnwatch_*.deb | head -n1)
[ -f "$deb" ] || { echo "FAIL: no package built"; exit 1; }
echo "built $deb"

# Declared dependencies come from the linked libraries.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libnftables libpcap libcap2 libqt6widgets6 libqt6svg6 libc6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
if dpkg-deb -c "$deb" | awk '{print $6}' | grep -qE '/bin/install$'; then
  fail "the package puts an install program on the search path"
fi

# The man pages name the package's folders, not a staging folder.
page=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man8/tarnwatch-install.8.gz | gunzip)
grep -q '^\.B /usr/libexec/tarnwatch/install a$' <<<"$page" ||
  fail "tarnwatch-install.8 does not name /usr/libexec/tarnwatch: $(grep -m1 'install a' <<<"$page")"

# Debian's own checks: no error (warnings and notes are read, not failed on).
if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit "$deb" >"$scratch/lintian.log" 2>&1
  if grep -q '^E:' "$scratch/lintian.log"; then fail "lintian: $(grep '^E:' "$scratch/lintian.log")"; fi
else
  echo "no lintian here: Debian's checks not run"
fi

ip netns add "$ns" || exit 77
in_ns ip link add tw0 type veth peer name tw1 && in_ns ip link set tw0 up && in_ns ip link set tw1 up
in_ns ip addr add 10.79.1.1/24 dev tw0

step "install without nftables"
# Where nftables cannot be used, the package still installs and says why.
out=$(in_ns capsh --drop=cap_net_admin -- -c "dpkg --no-triggers -i '$deb'" 2>&1) ||
  fail "dpkg -i without nftables: $out"
grep -q "live capture and blocking are not set up: Operation not permitted" <<<"$out" ||
  fail "the installation without nftables does not say why: $out"
has_table && fail "a table was made without the right to make one"
# Removed in that state: the tool answers "not installed", which is fine.
out=$(dpkg_ns --purge tarnwatch 2>&1) || fail "dpkg --purge without a table: $out"
grep -q "could not be removed" <<<"$out" && fail "removal without a table: $out"

# Installed for real, then again: an upgrade to the same package.
for round in install upgrade; do
  step $round
  out=$(dpkg_ns -i "$deb" 2>&1) || fail "$round: dpkg -i: $out"
  grep -q "not set up" <<<"$out" && fail "$round: $out"
  helper=/usr/libexec/tarnwatch/tarnwatch-capture
  [ "$(caps "$helper")" = "cap_net_admin,cap_net_raw=ep" ] ||
    fail "$round: the capture helper holds '$(caps "$helper")'"
  [ "$(stat -c '%a %U:%G' "$helper")" = "750 root:tarnwatch" ] ||
    fail "$round: the capture helper is $(stat -c '%a %U:%G' "$helper")"
  [ -z "$(caps /usr/bin/tarnwatch)" ] || fail "$round: the monitor holds '$(caps /usr/bin/tarnwatch)'"
  has_table || fail "$round: no kv_nfilter table"
  # Live capture works from the package, as nobody in the capture group, the monitor holding
  # nothing: a few seconds of tw0 with an ARP probe on it.
  chmod 755 "$scratch" && mkdir -p "$scratch/$round-home" && chown nobody: "$scratch/$round-home"
  in_ns setpriv --reuid=nobody --regid=nogroup --groups="$(getent group tarnwatch | cut -d: -f3)" \
    --inh-caps=-all env -i HOME="$scratch/$round-home" TARNWATCH_HOME="$scratch/$round-home" \
    XDG_CONFIG_HOME="$scratch/$round-home" /usr/bin/tarnwatch --headless --capture tw0 --seconds 3 \
    --mode packet --export "$scratch/$round-home/list.txt" >"$scratch/$round-live.log" 2>&1 &
  live=$!
  sleep 1
  in_ns ping -c 2 -i 0.3 -W 1 10.79.1.2 >/dev/null 2>&1
  wait "$live" || fail "$round: live capture as nobody: $(cat "$scratch/$round-live.log")"
  grep -q ARP "$scratch/$round-home/list.txt" 2>/dev/null ||
    fail "$round: live capture as nobody listed nothing: $(cat "$scratch/$round-live.log")"
done
dpkg -L tarnwatch >"$scratch/files"

step "the monitor on the demo"
# The monitor starts from the package on the demo and finds its pictures and help there.
mkdir -m 700 "$scratch/runtime"
XDG_RUNTIME_DIR="$scratch/runtime" TARNWATCH_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  timeout 60 /usr/bin/tarnwatch -platform offscreen --replay "$demo" --screenshot "$scratch/shot.png" \
  >"$scratch/run.log" 2>&1 || fail "the installed monitor on the demo: $(cat "$scratch/run.log")"
[ "$(head -c 8 "$scratch/shot.png" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] ||
  fail "no screenshot from the installed monitor"
env -u DISPLAY -u QT_QPA_PLATFORM /usr/bin/tarnwatch --version | grep -qx "Tarnwatch 2.0.0.1" ||
  fail "the installed monitor's --version"

step remove
# Removed: no table, and none of its files.
out=$(dpkg_ns --purge tarnwatch 2>&1) || fail "dpkg --purge: $out"
has_table && fail "the kv_nfilter table outlived the package"
while read -r f; do
  [ -f "$f" ] || [ -L "$f" ] || continue
  fail "$f is left after removal"
done <"$scratch/files"
for d in /usr/libexec/tarnwatch /usr/share/tarnwatch; do
  [ ! -e "$d" ] || fail "$d is left after removal"
done

[ "$failures" -eq 0 ] && echo "package installed, upgraded and removed"
exit $((failures > 0))
