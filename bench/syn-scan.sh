#!/usr/bin/env bash
# A live SYN scan across a veth pair, the monitor as users run it against tcpdump on the same
# interface at the same time: for each rate, how many of the probes made their session in the
# monitor (none passed over while the list was busy) and how many tcpdump wrote. Needs root.
#
#   bench/syn-scan.sh BUILD [PROBES] [RATES...]
#
# BUILD holds gui/tarnwatch and tools/syn_scan; PROBES defaults to 100000; RATES are probes a
# second, 0 for as fast as one sender goes (default: 10000 50000 100000 0). Prints the usual
# "@row|what|ours|peer|theirs|times better" lines for bench/run-all.sh, and the monitor's own
# counts beside them.
set -euo pipefail
build=${1:?usage: $0 BUILD [PROBES] [RATES...]}
probes=${2:-100000}
shift $(($# >= 2 ? 2 : 1))
rates=("$@")
((${#rates[@]})) || rates=(10000 50000 100000 0)
if [[ $(id -u) -ne 0 ]]; then
  echo "syn-scan: needs root (network namespaces)" >&2
  exit 2
fi
a=twscan-a$$
b=twscan-b$$
work=$(mktemp -d /tmp/tw-syn-scan-XXXXXX)
cleanup() {
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
for ns in "$a" "$b"; do ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1; done
ip -n "$a" link add twscan0 type veth peer name twscan1 netns "$b"
ip -n "$a" link set twscan0 up
ip -n "$b" link set twscan1 up

for rate in "${rates[@]}"; do
  rm -rf "$work/home" "$work/config"
  mkdir -p "$work/home" "$work/config"
  ip netns exec "$b" tcpdump -i twscan1 -n -B 65536 -w "$work/dump.pcap" tcp \
    >/dev/null 2>"$work/tcpdump.err" &
  tcpdump_pid=$!
  for _ in $(seq 100); do grep -q 'listening on' "$work/tcpdump.err" && break; sleep 0.05; done
  # Long enough for the slowest rate; capture starts once the recording file is there.
  seconds=$(awk -v n="$probes" -v r="$rate" 'BEGIN {print (r > 0 ? int(n / r) : 0) + 3}')
  ip netns exec "$b" env TARNWATCH_HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    "$build/gui/tarnwatch" --headless --capture twscan1 --seconds "$seconds" --record \
    --export "$work/list.txt" 2>"$work/monitor.err" &
  monitor_pid=$!
  for _ in $(seq 200); do compgen -G "$work/home/*.cap" >/dev/null && break; sleep 0.05; done
  sleep 0.3
  sent=$(ip netns exec "$a" "$build/tools/syn_scan" twscan0 "$probes" "$rate")
  wait "$monitor_pid" || true
  kill -INT "$tcpdump_pid"
  wait "$tcpdump_pid" || true
  counts=$(grep -m1 'the list took' "$work/monitor.err" || echo "no counts: $(tail -1 "$work/monitor.err")")
  made=$(sed -nE 's/.* ([0-9]+) sessions were made.*/\1/p' <<<"$counts")
  dumped=$(sed -nE 's/^([0-9]+) packets captured.*/\1/p' "$work/tcpdump.err")
  dropped=$(sed -nE 's/^([0-9]+) packets dropped by kernel.*/\1/p' "$work/tcpdump.err")
  echo "rate ${rate:-0}: $sent; tcpdump: ${dumped:-?} captured, ${dropped:-?} dropped; ${counts#tarnwatch: }"
  what=$([[ $rate -gt 0 ]] && echo "$rate probes/s" || echo "as fast as one sender goes (${sent##*, })")
  awk -v w="$what" -v m="${made:-0}" -v d="${dumped:-0}" -v n="$probes" \
    'BEGIN {printf "@row|live SYN scan, %s: probes that made their session|%d of %d|tcpdump -w|%d of %d|%.2f\n",
            w, m, n, d, n, (d > 0 ? m / d : 0)}'
done
