#!/usr/bin/env bash
# Runs the monitor's window as an ordinary user (nobody) on a copy of the program that the install
# tool has given its capabilities, in a network namespace of its own, and checks that it captures
# and blocks without root: the process holds cap_net_admin and cap_net_raw and nothing else, the
# capture device opened ("Error.txt" has no "Can't open the filter driver!"), and the kernel table
# got the blocking rules. Needs root (namespaces, the install tool); changes nothing outside.
#   scripts/check-unprivileged.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
ns=twcheck$$
dir=$(mktemp -d /var/tmp/twcheck-XXXXXX)
cleanup() { ip netns del "$ns" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link add tw0 type veth peer name tw1
for l in lo tw0 tw1; do ip -n "$ns" link set "$l" up; done

chmod 755 "$dir"
cp "$build/gui/tarnwatch" "$top/installer/netsf.inf" "$dir/"
tool="$build/bin/install"; [ -x "$tool" ] || tool="$build/installer/tarnwatch-install"
(cd "$dir" && ip netns exec "$ns" "$tool" a >/dev/null)
echo "granted: $(getcap "$dir/tarnwatch")"
mkdir -p "$dir/home" "$dir/config" "$dir/run"
chown nobody: "$dir/home" "$dir/config" "$dir/run"
chmod 700 "$dir/run"
# Block from the start, on a rule file that blocks one port; no wizard.
printf 'INCLUDED\r\nProtocol==UDP and LocalPort==5599\r\n' >"$dir/home/Block.rul"
printf '[Genenal]\nShowWizard=0\nStartWithBlock=1\n' >"$dir/config/Tarnwatch.conf"
mkdir -p "$dir/config/Calderwick" && mv "$dir/config/Tarnwatch.conf" "$dir/config/Calderwick/"
chown -R nobody: "$dir/home" "$dir/config"

ip netns exec "$ns" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i HOME="$dir/home" TARNWATCH_HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" \
  XDG_RUNTIME_DIR="$dir/run" QT_QPA_PLATFORM=offscreen \
  "$dir/tarnwatch" --capture tw0 --screenshot "$dir/home/window.png" &
pid=$!
for _ in $(seq 100); do
  ip netns exec "$ns" nft list ruleset 2>/dev/null | grep -q drop && break
  sleep 0.1
done
status=$(grep -E '^(Uid|CapEff):' "/proc/$pid/status" | tr '\t' ' ' | tr '\n' ' ')
rules=$(ip netns exec "$ns" nft list ruleset 2>/dev/null | grep -c drop || true)
wait "$pid" || true
echo "window process: $status"
echo "drop rules while it ran: $rules"
if [ -f "$dir/home/Error.txt" ]; then echo "Error.txt:"; cat "$dir/home/Error.txt"; fi
ok=1
[[ $status == *"Uid: 65534 65534 65534 65534"* ]] || ok=0
[[ $status == *"CapEff: 0000000000003000"* ]] || ok=0
[ "$rules" -gt 0 ] || ok=0
! grep -q "Can't open the filter driver" "$dir/home/Error.txt" 2>/dev/null || ok=0
[ $ok = 1 ] && echo "OK: the window captures and blocks as nobody with the two capabilities" ||
  { echo "FAILED" >&2; exit 1; }
