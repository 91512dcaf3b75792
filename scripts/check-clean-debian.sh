#!/usr/bin/env bash
# Installs the Debian package on a clean Debian 12 (a minimal bookworm made with debootstrap) the
# way a user does, `apt install ./tarnwatch_*.deb`, and checks that the monitor works there: its
# dependencies come from the archive, the install step puts the filter in place, the menu entry
# and icon are there, and the program starts, replays, records and draws its window.
#   scripts/check-clean-debian.sh [BUILD_DIR]      as root; default build/
# The clean system is made once and kept as a tarball (TW_CLEAN_DEBIAN_CACHE, default
# /var/cache/tarnwatch/bookworm-minbase.tgz); each run unpacks a fresh copy of it. Everything runs
# in namespaces of its own (network, mounts, processes): the package's nftables table never
# reaches this machine.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
if [ "$(id -u)" -ne 0 ]; then echo "needs root (debootstrap, chroot)" >&2; exit 2; fi
for tool in debootstrap cpack unshare chroot; do
  command -v "$tool" >/dev/null || { echo "no $tool here" >&2; exit 2; }
done
cache=${TW_CLEAN_DEBIAN_CACHE:-/var/cache/tarnwatch/bookworm-minbase.tgz}
mirror=${TW_DEBIAN_MIRROR:-http://deb.debian.org/debian}

root=$(mktemp -d /var/tmp/tw-clean-XXXXXX)
cleanup() { rm -rf --one-file-system "$root"; }
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step() { echo "$SECONDS s: $*"; }

step "the package"
(cd "$build" && rm -f tarnwatch_*.deb && cpack -G DEB >"$root.cpack.log" 2>&1) ||
  { cat "$root.cpack.log"; rm -f "$root.cpack.log"; exit 1; }
rm -f "$root.cpack.log"
deb=$(ls "$build"/tarnwatch_*.deb | head -n1)

step "a clean Debian 12"
if [ ! -s "$cache" ]; then
  mkdir -p "$(dirname "$cache")"
  debootstrap --variant=minbase --make-tarball="$cache.part" bookworm "$root/tarball" "$mirror" \
    >"$root.debootstrap.log" 2>&1 || { tail -20 "$root.debootstrap.log"; exit 1; }
  mv "$cache.part" "$cache"
  rm -rf "$root/tarball"
fi
debootstrap --variant=minbase --unpack-tarball="$cache" bookworm "$root/sys" "$mirror" \
  >"$root.debootstrap.log" 2>&1 || { tail -20 "$root.debootstrap.log"; rm -f "$root.debootstrap.log"; exit 1; }
rm -f "$root.debootstrap.log"
sys=$root/sys
cp /etc/resolv.conf "$sys/etc/resolv.conf"
cp "$deb" "$sys/root/"
install -m 644 "$top/assets/demo.pcap" "$sys/var/tmp/demo.pcap"

# Runs a script inside the clean system: in a network namespace of its own with one veth pair
# (what the install step puts its filter on), its own mounts and processes.
ns=twclean$$
ip netns add "$ns" || exit 1
ip netns exec "$ns" ip link add tw0 type veth peer name tw1
ip netns exec "$ns" ip link set tw0 up && ip netns exec "$ns" ip link set tw1 up
trap 'ip netns del "$ns" 2>/dev/null; cleanup' EXIT
inside() {
  ip netns exec "$ns" unshare --mount --pid --fork --mount-proc="$sys/proc" chroot "$sys" \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive \
    LANG=C.UTF-8 /bin/bash -c "$1"
}
# Downloads need the machine's network: apt fetches in the mount namespace only.
inside_online() {
  unshare --mount --pid --fork --mount-proc="$sys/proc" chroot "$sys" /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 \
    /bin/bash -c "$1"
}
has_table() { ip netns exec "$ns" nft list table netdev kv_nfilter >/dev/null 2>&1; }

step "apt install /root/$(basename "$deb")"
# The packages only, with the install step held back: it runs below, in a network of its own.
inside_online "echo 'deb $mirror bookworm main' >/etc/apt/sources.list && apt-get update -q >/dev/null &&
  apt-get install -y -q --download-only /root/$(basename "$deb")" >"$root/apt.log" 2>&1 ||
  { tail -30 "$root/apt.log"; exit 1; }
inside "apt-get install -y -q /root/$(basename "$deb")" >"$root/install.log" 2>&1 ||
  fail "apt install: $(tail -20 "$root/install.log")"
grep -q "not set up" "$root/install.log" && fail "the install step: $(grep tarnwatch: "$root/install.log")"

step "the monitor on the clean system"
inside '
  set -u
  bad() { echo "FAIL: $*"; }
  # The menu entry, its icon and the file type it opens.
  app=/usr/share/applications/example.calderwick.tarnwatch.desktop
  [ -f "$app" ] || bad "no menu entry"
  grep -qx "Icon=tarnwatch" "$app" || bad "the menu entry names no tarnwatch icon"
  [ -f /usr/share/icons/hicolor/48x48/apps/tarnwatch.png ] || bad "no 48x48 icon"
  [ -f /usr/share/icons/hicolor/scalable/apps/tarnwatch.svg ] || bad "no scalable icon"
  grep -qx "MimeType=application/vnd.tcpdump.pcap;" \
    /usr/share/applications/example.calderwick.tarnwatch.replay.desktop || bad "no pcap file entry"
  command -v man >/dev/null && { man -w tarnwatch >/dev/null || bad "no man page"; }
  # No display over ssh: the plain options still answer.
  /usr/bin/tarnwatch --version | grep -qx "Tarnwatch [0-9.]*" || bad "--version"
  # Headless replay with a recording and an export, as a user who is not root.
  work=$(mktemp -d) && chown nobody "$work"
  su -s /bin/sh nobody -c "TARNWATCH_HOME=$work/data XDG_CONFIG_HOME=$work/config \
    /usr/bin/tarnwatch --headless --replay /var/tmp/demo.pcap --speed max --record --export $work/out.txt" \
    >"$work/headless.log" 2>&1 || bad "headless replay: $(cat "$work/headless.log")"
  [ -s "$work/out.txt" ] || bad "no export"
  ls "$work"/data/*.cap >/dev/null 2>&1 || ls "$work"/data/*/*.cap >/dev/null 2>&1 || bad "no recording"
  # Live capture as a user the machine owner put in the capture group; one outside it is told.
  useradd -m ann && usermod -a -G tarnwatch ann || bad "no user ann in the tarnwatch group"
  su -s /bin/sh ann -c "cd && /usr/bin/tarnwatch --headless --capture tw0 --seconds 2 --export live.txt" \
    >"$work/live.log" 2>&1 || bad "live capture as a member of the group: $(cat "$work/live.log")"
  if su -s /bin/sh nobody -c "TARNWATCH_HOME=$work/data XDG_CONFIG_HOME=$work/config \
      /usr/bin/tarnwatch --headless --capture tw0 --seconds 1" >"$work/denied.log" 2>&1; then
    bad "live capture as a user outside the group"
  fi
  grep -q tarnwatch "$work/denied.log" || bad "the refusal names no group: $(cat "$work/denied.log")"
  # The window draws itself.
  mkdir -m 700 "$work/run" && chown nobody "$work/run"
  su -s /bin/sh nobody -c "XDG_RUNTIME_DIR=$work/run TARNWATCH_HOME=$work/data XDG_CONFIG_HOME=$work/config \
    timeout 60 /usr/bin/tarnwatch -platform offscreen --replay /var/tmp/demo.pcap --screenshot $work/shot.png" \
    >"$work/window.log" 2>&1 || bad "the window: $(cat "$work/window.log")"
  [ "$(head -c 4 "$work/shot.png" 2>/dev/null | od -An -tx1 | tr -d " ")" = 89504e47 ] || bad "no screenshot"
  true
' >"$root/checks.log" 2>&1
# The filter the install step put in place, and its removal with the package.
has_table || fail "no kv_nfilter table after the install"
inside "apt-get remove -y -q tarnwatch" >"$root/remove.log" 2>&1 || fail "apt remove: $(tail "$root/remove.log")"
has_table && fail "the table outlived the package"
while read -r line; do fail "${line#FAIL: }"; done < <(grep '^FAIL: ' "$root/checks.log")
grep -v '^FAIL: ' "$root/checks.log" | grep -v '^$' | sed 's/^/  /' | tail -20

[ "$failures" -eq 0 ] && echo "the package installs and works on a clean Debian 12"
exit $((failures > 0))
