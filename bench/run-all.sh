#!/usr/bin/env bash
# Builds and runs every benchmark of the project and prints one table: each measure beside the
# peer measured in the same run, with how many times better ours is (above 1: ours is better),
# and the memory of the running monitor with 200 sessions.
#
#   bench/run-all.sh [--markdown FILE] [--no-tshark]
#
#   --markdown FILE  also write the table, the machine and the commands as markdown to FILE
#   --no-tshark      leave out tshark's conversation summary (it takes minutes on its own)
#
# Environment: TW_BENCH_BUILD (build folder, default build-bench), TW_BENCH_JOBS (default 2),
# TW_LIVE_PACKETS (packets per rate of the live capture benchmark, default 1000000),
# TW_SCAN_PROBES (probes per rate of the live SYN scan, default 100000).
# The live capture benchmarks need root (network namespaces); without it their lines say so.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TW_BENCH_BUILD:-$top/build-bench}
jobs=${TW_BENCH_JOBS:-2}
live_packets=${TW_LIVE_PACKETS:-1000000}
scan_probes=${TW_SCAN_PROBES:-100000}
markdown=""
pipeline_args=()
while (($#)); do
  case "$1" in
    --markdown) markdown=${2:?--markdown needs a file}; shift 2 ;;
    --no-tshark) pipeline_args+=(--no-tshark); shift ;;
    *) echo "usage: $0 [--markdown FILE] [--no-tshark]" >&2; exit 2 ;;
  esac
done

for tool in tcpdump tshark; do
  command -v "$tool" >/dev/null || echo "note: $tool is not installed; its lines are left out" >&2
done

work=$(mktemp -d /tmp/tw-bench-all-XXXXXX)
monitor_pid=""
cleanup() {
  [[ -n $monitor_pid ]] && kill "$monitor_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== building in $build (release, benchmarks and the monitor)"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_BENCH=ON \
  -DTW_BUILD_GUI=ON >/dev/null
cmake --build "$build" -j"$jobs" --target rule_match_bench pipeline_bench \
  live_capture_loss_bench make_bench_capture tarnwatch engine_window_test syn_scan

rows="$work/rows"
: >"$rows"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Every benchmark prints "@row|what|ours|peer|theirs|times better" lines; the rest goes to the
# log beside the table.
run() {
  local name=$1 status
  shift
  echo "== $name: $*"
  set +e
  "$@" 2>&1 | tee "$work/$name.log" | grep -v '^@row'
  status=${PIPESTATUS[0]}
  set -e
  grep '^@row' "$work/$name.log" | cut -d'|' -f2- >>"$rows" || true
  if [[ $status -ne 0 ]]; then
    echo "$name|failed (exit $status): $(grep -v '^@row' "$work/$name.log" | tail -1)|-|-|-" >>"$rows"
  fi
}

run rule_match_bench "$build/bench/rule_match_bench"
run pipeline_bench "$build/bench/pipeline_bench" "${pipeline_args[@]}"
if [[ $(id -u) -eq 0 ]]; then
  run live_capture_loss_bench "$build/bench/live_capture_loss_bench" "$live_packets"
  # Every probe a new conversation: the program as users run it against tcpdump.
  run syn_scan "$top/bench/syn-scan.sh" "$build" "$scan_probes"
else
  echo "== live_capture_loss_bench: skipped (needs root to make network namespaces)"
  echo "live capture loss|skipped: not run as root|tcpdump -w|-|-" >>"$rows"
  echo "live SYN scan|skipped: not run as root|tcpdump -w|-|-" >>"$rows"
fi

# The window replaying a desktop's mix of mostly new conversations as fast as it takes it,
# against the headless program on the same file: its total time and its event loop's longest
# stall (a 5 ms tick measures how long the loop was away).
echo "== window: engine_window_test replaying the desktop mix at --speed max"
"$build/tools/make_bench_capture" "$work/desktop.pcap" --desktop >/dev/null
mkdir -p "$work/whome"
start=$(date +%s.%N)
TARNWATCH_HOME="$work/whome" XDG_CONFIG_HOME="$work/whome/config" \
  "$build/gui/tarnwatch" --headless --replay "$work/desktop.pcap" --speed max \
  --export "$work/desktop.txt" >/dev/null 2>&1 || true
headless=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
window=$(QT_QPA_PLATFORM=offscreen TW_SOURCE_DIR="$top" TW_WINDOW_BENCH_CAPTURE="$work/desktop.pcap" \
  "$build/tests/gui/engine_window_test" ReplayOfADesktopMixEndsWithTheHeadlessLines 2>/dev/null |
  grep '^@window' || true)
rm -f "$work/desktop.pcap"
if [[ -n $window ]]; then
  seconds=$(cut -d'|' -f2 <<<"$window")
  stall=$(cut -d'|' -f3 <<<"$window")
  awk -v w="$seconds" -v h="$headless" \
    'BEGIN {printf "window replaying the desktop mix, total time|%.2f s|headless program|%.2f s|%.2f\n", w, h, h / w}' >>"$rows"
  echo "window, longest event-loop stall on the desktop mix|$stall ms|-|-|-" >>"$rows"
else
  echo "window replaying the desktop mix|failed|headless program|-|-" >>"$rows"
fi

# The monitor's memory: the headless monitor replays 200 conversations that stay busy for 30 s
# at their recorded pace; its resident size is sampled from /proc while it runs.
echo "== monitor memory: tarnwatch --headless, 200 sessions for 30 s"
"$build/tools/make_bench_capture" "$work/steady.pcap" --steady 200 30 >/dev/null
mkdir -p "$work/home"
TARNWATCH_HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" \
  "$build/gui/tarnwatch" --headless --replay "$work/steady.pcap" --speed recorded \
  --export "$work/steady.txt" >"$work/monitor.log" 2>&1 &
monitor_pid=$!
samples="$work/rss"
: >"$samples"
hwm=0
while kill -0 "$monitor_pid" 2>/dev/null; do
  if status=$(cat "/proc/$monitor_pid/status" 2>/dev/null); then
    rss=$(awk '/^VmRSS:/ {print $2}' <<<"$status")
    peak=$(awk '/^VmHWM:/ {print $2}' <<<"$status")
    [[ -n $rss ]] && echo "$rss" >>"$samples"
    [[ -n $peak && $peak -gt $hwm ]] && hwm=$peak
  fi
  sleep 0.25
done
monitor_rc=0
wait "$monitor_pid" || monitor_rc=$?
monitor_pid=""
sessions=$(($(grep -c . "$work/steady.txt" 2>/dev/null || echo 1) - 1))  # below the heading line
count=$(wc -l <"$samples")
if [[ $monitor_rc -ne 0 || $count -lt 8 ]]; then
  echo "monitor failed (exit $monitor_rc, $count samples):" >&2
  cat "$work/monitor.log" >&2
  echo "monitor memory|failed (exit $monitor_rc)|-|-|-" >>"$rows"
else
  # Steady state: the median of the second half of the run, once every session exists.
  steady=$(tail -n $((count / 2)) "$samples" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  awk -v s="$steady" -v n="$sessions" \
    'BEGIN {printf "monitor memory, %d sessions listed, steady (median VmRSS)|%.1f MiB|-|-|-\n", n, s / 1024}' >>"$rows"
  awk -v p="$hwm" 'BEGIN {printf "monitor memory, peak (VmHWM)|%.1f MiB|-|-|-\n", p / 1024}' >>"$rows"
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "== all benchmarks (times better: above 1 means ours is better than the peer)"
{
  echo "measure|ours|peer|peer's|times better"
  cat "$rows"
} | column -t -s'|'
echo "load average before: $load_before, after: $load_after"

if [[ -n $markdown ]]; then
  cpu=$(awk -F: '/^model name/ {gsub(/^ +/, "", $2); print $2; exit}' /proc/cpuinfo)
  memory=$(awk '/^MemTotal:/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
  {
    echo "# Benchmarks"
    echo
    echo "Every number below comes from one run of \`bench/run-all.sh\`; each measure is taken"
    echo "beside its peer in the same run, so the last column (how many times better ours is;"
    echo "above 1 means ours is better) holds even where the machine is slower or busier."
    echo
    echo "| measure | ours | peer | peer's | times better |"
    echo "|---|---|---|---|---|"
    awk -F'|' '{printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5}' "$rows"
    echo
    echo "Cost of each stage a record passes (pipeline_bench, records from the front of the file):"
    echo
    echo "| stage | ns per record |"
    echo "|---|---|"
    awk '/^BM_/ {for (i = 1; i <= NF; ++i) if ($i ~ /^ns_per_record=/) {
           v = $i; sub(/ns_per_record=/, "", v); sub(/^BM_/, "", $1); print "| " $1 " | " v " |"}}' \
      "$work/pipeline_bench.log"
    echo
    echo "Where the pipeline's time went: CPU seconds of each of its threads, and how busy the"
    echo "processors were while it ran (the same run as the table):"
    echo
    grep -m1 '^CPU time by thread' "$work/pipeline_bench.log" |
      sed -e 's/^CPU time by thread: */- /' -e 's/; */\n- /g' | sed '/^- $/d'
    echo
    echo "## Machine"
    echo
    echo "- $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$top" rev-parse --short HEAD)"
    echo "- $cpu, $(nproc) processors, $memory memory, Linux $(uname -r)"
    echo "- load average before the run: $load_before; after: $load_after"
    echo "- peers: $(tcpdump --version 2>&1 | grep -m1 '^tcpdump'), $(tshark --version 2>&1 | grep -m1 '^TShark')," \
      "libpcap $(pkg-config --modversion libpcap 2>/dev/null || echo '?')"
    echo
    echo "## Repeating it"
    echo
    echo '```'
    echo "bench/run-all.sh --markdown docs/benchmarks.md"
    echo '```'
    echo
    echo "It builds what it needs in build-bench (release, \`-DTW_BUILD_BENCH=ON -DTW_BUILD_GUI=ON\`)"
    echo "and runs:"
    echo
    echo "- \`build-bench/bench/rule_match_bench\`: the rule matcher against libpcap's BPF filter on"
    echo "  the same records (the default displaying table and a 500-rule table)."
    echo "- \`build-bench/bench/pipeline_bench\`: the whole engine replaying a 1,000,000-packet file"
    echo "  (\`make_bench_capture\`) in session mode with the default displaying rules, recording"
    echo "  every packet, lossless, against \`tcpdump -r FILE -w OUT\` and"
    echo "  \`tshark -r FILE -q -z conv,tcp\` on the same file; then the cost of each stage. The"
    echo "  clock starts when the first read is released: the replay's pass over the file when it"
    echo "  opens it (for the local MAC addresses) comes before. The engine runs as the headless"
    echo "  mode runs it. Its wall time depends on how the two processors are shared out among"
    echo "  its six threads: from run to run it moves by a fifth or so; tcpdump, one thread, less."
    echo "  It also runs the whole program as a user runs it, process start to exit"
    echo "  (\`tarnwatch --headless --replay FILE --speed max --record --export OUT\`), against"
    echo "  \`tcpdump -r FILE -w OUT\`, best of three taken in turns, on that file and on a desktop's"
    echo "  mix (\`make_bench_capture FILE --desktop\`: 1,000,000 packets, some 190,000"
    echo "  conversations, mostly DNS, QUIC and NTP from new ports, a tenth IPv6), checking that the"
    echo "  recording holds every packet; and the cost of a new session (the display thread's"
    echo "  look-up that misses, the session made with the oldest of 200 evicted, the lines taken in"
    echo "  batches of 64) against finding one."
    echo "- \`build-bench/tests/gui/engine_window_test\` with \`TW_WINDOW_BENCH_CAPTURE\`: the window"
    echo "  replaying the desktop mix at \`--speed max\`, its total time against the headless program's"
    echo "  on the same file, and the longest time its event loop was away (a 5 ms tick)."
    echo "- \`build-bench/bench/live_capture_loss_bench $live_packets\` (root only): packets kept by"
    echo "  live capture on a veth pair against \`tcpdump -w\` at several rates."
    echo "- the monitor's memory: \`make_bench_capture steady.pcap --steady 200 30\` writes 200"
    echo "  conversations that stay busy for 30 s; \`tarnwatch --headless --replay steady.pcap"
    echo "  --speed recorded --export steady.txt\` plays it while VmRSS and VmHWM are read from"
    echo "  /proc/PID/status every 0.25 s (steady: the median of the second half)."
  } >"$markdown"
  echo "markdown written to $markdown"
fi
