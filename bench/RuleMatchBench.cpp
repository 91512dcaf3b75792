// The rule matcher against libpcap's BPF filter on the same records: the default displaying
// table and a 500-rule table, each with the equivalent BPF expression. Prints ns per record
// for both and their ratio, and the cost of loading a 500-rule file.
//
//   rule_match_bench [google benchmark flags]

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/CaptureRecord.h"
#include "rules/RuleFile.h"
#include "rules/RuleParser.h"
#include "rules/RuleSet.h"

namespace {

using namespace tw;

// Direction is not in an Ethernet frame, so the records carry it in their MAC addresses:
// incoming frames are sent to this machine's address, outgoing ones come from it.
constexpr std::uint8_t kLocalMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr std::uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr const char* kIncoming = "ether dst 02:00:00:00:00:01";
constexpr const char* kOutgoing = "ether src 02:00:00:00:00:01";
constexpr std::uint32_t kLocalAddress = 0xC0A80102;  // 192.168.1.2

struct Record {
  CaptureRecordHeader header{};
  std::vector<std::uint8_t> frame;
};

// Writes v big-endian at byte offset at, the order of Ethernet and IP headers; f must already
// reach at + 1. For example, 0x0800 gives f[at] = 0x08 and f[at + 1] = 0x00.
void Put16(std::vector<std::uint8_t>& f, std::size_t at, std::uint16_t v) {
  f[at] = static_cast<std::uint8_t>(v >> 8);
  f[at + 1] = static_cast<std::uint8_t>(v);
}
// High half first, so 0xC0A80102 lands as the bytes C0 A8 01 02.
void Put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  Put16(f, at, static_cast<std::uint16_t>(v >> 16));
  Put16(f, at + 2, static_cast<std::uint16_t>(v));
}

// One record: header and a real frame with the same fields. Addresses and ports host order.
Record MakeRecord(bool outgoing, std::uint16_t etherType, std::uint8_t ipProtocol,
                  std::uint32_t remote, std::uint16_t localPort, std::uint16_t remotePort) {
  // The header is what the rule matcher reads and the frame is what BPF reads; each field below is
  // written to both so the two filters see the same packet.
  Record r;
  r.header.direction = outgoing ? 1 : 0;
  r.header.etherType = etherType;
  // Outgoing records go from the local address to the remote one, and incoming records the other
  // way round; the ports follow the same swap.
  const std::uint32_t src = outgoing ? kLocalAddress : remote;
  const std::uint32_t dst = outgoing ? remote : kLocalAddress;
  const std::uint16_t srcPort = outgoing ? localPort : remotePort;
  const std::uint16_t dstPort = outgoing ? remotePort : localPort;
  std::vector<std::uint8_t>& f = r.frame;
  // Ethernet header: destination MAC at 0, source MAC at 6, type at 12.
  f.assign(14, 0);
  // An incoming frame is addressed to kLocalMac, so kIncoming ("ether dst" local) matches it and
  // kOutgoing does not.
  std::memcpy(&f[0], outgoing ? kPeerMac : kLocalMac, 6);
  std::memcpy(&f[6], outgoing ? kLocalMac : kPeerMac, 6);
  Put16(f, 12, etherType);
  if (etherType == kEtherIPv4) {
    const bool ports = ipProtocol == kIpTcp || ipProtocol == kIpUdp;
    // Every protocol other than TCP gets 8 bytes, so ICMP and IGMP frames take the UDP size. A TCP
    // frame is 14 + 20 + 20 + 32 = 86 bytes, and any other is 74.
    const std::size_t l4 = ipProtocol == kIpTcp ? 20 : 8;
    f.resize(14 + 20 + l4 + 32, 0);
    // Version 4 with a 5-word (20-byte) header, so the transport ports start at 14 + 20 = 34,
    // which is where BPF's tcp and udp port tests look.
    f[14] = 0x45;
    // The IP total length excludes the 14 Ethernet bytes; for TCP it is 20 + 20 + 32 = 72.
    Put16(f, 16, static_cast<std::uint16_t>(20 + l4 + 32));
    // TTL at 22, protocol at 23, source address at 26 and destination at 30.
    f[22] = 64;
    f[23] = ipProtocol;
    Put32(f, 26, src);
    Put32(f, 30, dst);
    // ICMP and IGMP keep zero ports in both the frame and the header, so port rules never match
    // them.
    if (ports) {
      Put16(f, 34, srcPort);
      Put16(f, 36, dstPort);
    }
    r.header.ipProtocol = ipProtocol;
    // The header holds addresses and ports in network order, while the frame bytes were written
    // big-endian from the same host-order values.
    r.header.srcAddr = HostToNet32(src);
    r.header.dstAddr = HostToNet32(dst);
    r.header.srcPort = ports ? HostToNet16(srcPort) : 0;
    r.header.dstPort = ports ? HostToNet16(dstPort) : 0;
  } else {
    // 60 bytes is the smallest Ethernet frame without its checksum. The header's IP fields stay
    // zero here.
    f.resize(14 + 46, 0);  // ARP, RARP, IPv6 or anything else: only the type matters here
  }
  // The length counts the whole frame, Ethernet header included.
  r.header.payloadLen = static_cast<std::uint32_t>(f.size());
  return r;
}

// A traffic mix like a desktop's: mostly TCP and UDP to many hosts and ports, some DNS,
// NETBIOS, DHCP, ARP, IGMP, ICMP and IPv6.
std::vector<Record> MakeTraffic(std::size_t n) {
  // The fixed seed gives the same 4096 records on every run, so timings and agreement checks can
  // be repeated.
  std::mt19937 random(42);
  std::vector<Record> records;
  const std::uint16_t common[] = {80, 443, 53, 137, 138, 139, 67, 68, 22, 25, 993, 8080};
  for (std::size_t i = 0; i < n; ++i) {
    const bool outgoing = random() % 2 == 0;
    const std::uint32_t remote = 0x0A000000u + static_cast<std::uint32_t>(random() % 0x40000);
    // Ephemeral ports fall between 32768 and 60767.
    const std::uint16_t eph = static_cast<std::uint16_t>(32768 + random() % 28000);
    const std::uint16_t known = common[random() % std::size(common)];
    const unsigned kind = static_cast<unsigned>(random() % 100);
    // Out of every 100 records: 50% TCP to a known port, 25% UDP to one, 5% UDP from a known local
    // port, 5% ICMP, 3% IGMP, 5% ARP, 1% RARP and 6% IPv6.
    if (kind < 50)
      records.push_back(MakeRecord(outgoing, kEtherIPv4, kIpTcp, remote, eph, known));
    else if (kind < 75)
      records.push_back(MakeRecord(outgoing, kEtherIPv4, kIpUdp, remote, eph, known));
    else if (kind < 80)
      records.push_back(MakeRecord(outgoing, kEtherIPv4, kIpUdp, remote, known, eph));
    else if (kind < 85)
      records.push_back(MakeRecord(outgoing, kEtherIPv4, kIpIcmp, remote, 0, 0));
    else if (kind < 88)
      records.push_back(MakeRecord(outgoing, kEtherIPv4, kIpIgmp, remote, 0, 0));
    else if (kind < 93)
      records.push_back(MakeRecord(outgoing, kEtherArp, 0, 0, 0, 0));
    else if (kind < 94)
      records.push_back(MakeRecord(outgoing, kEtherRarp, 0, 0, 0, 0));
    else
      records.push_back(MakeRecord(outgoing, 0x86DD, 0, 0, 0, 0));
  }
  return records;
}

std::string Dotted(std::uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                a & 255);
  return text;
}

// The base is parenthesised whether or not it is negated, so its or-terms keep their grouping once
// joined with "and".
std::string Not(const std::string& base, bool negated) {
  return negated ? "not (" + base + ")" : "(" + base + ")";
}

// The BPF expression of one compiled rule, term by term as the matcher reads it.
std::string RuleToBpf(const CompiledRule& rule) {
  // Each rule field present adds one term, and the terms are joined with "and".
  std::vector<std::string> terms;
  if (rule.hasProtocol) {
    // IPv6 as the matcher reads it, for packets without extension headers (as these are).
    static const char* const kProtocol[8] = {
        "(ip or ip6)",
        "(ip proto 6 or (ip6 and ip6[6] = 6))",
        "(ip proto 17 or (ip6 and ip6[6] = 17))",
        "(ip proto 1 or (ip6 and ip6[6] = 58))",
        "ip proto 2",
        "arp",
        "rarp",
        "(not (ip or ip6 or arp or rarp) or (ip6 and ip6[6] = 58 and ((ip6[40] >= 130 and "
        "ip6[40] <= 137) or ip6[40] = 143)))"};
    // rule.protocol indexes the eight-entry table unchecked, so it must be 0 to 7.
    terms.push_back(Not(kProtocol[rule.protocol], rule.protocolNegated));
  }
  if (rule.hasAddress) {
    std::string base;
    // ip[12:4] and ip[16:4] read the source and destination address as 32-bit numbers, so the
    // bounds are compared as plain integers. On incoming traffic the remote side is the source; on
    // outgoing traffic it is the destination.
    if (rule.addressIsRange) {
      const std::string lo = std::to_string(rule.address), hi = std::to_string(rule.addressHigh);
      base = std::string("(") + kIncoming + " and ip[12:4] >= " + lo + " and ip[12:4] <= " + hi +
             ") or (" + kOutgoing + " and ip[16:4] >= " + lo + " and ip[16:4] <= " + hi + ")";
    } else {
      // The address always names the remote host: the source of incoming records and the
      // destination of outgoing ones.
      const std::string a = Dotted(rule.address);
      base = std::string("(") + kIncoming + " and ip src host " + a + ") or (" + kOutgoing +
             " and ip dst host " + a + ")";
    }
    terms.push_back(Not(base, rule.addressNegated));
  }
  // The port arrives in network order and is printed in host order. A local port is the
  // destination of incoming traffic and the source of outgoing traffic. "ip and" keeps BPF's port
  // tests to IPv4, as in the records' header.
  auto port = [&](std::uint16_t netPort, bool local, bool negated) {
    const std::string p = std::to_string(NetToHost16(netPort));
    const char* in = local ? "dst" : "src";
    const char* out = local ? "src" : "dst";
    const std::string base = std::string("(") + kIncoming + " and ip and (tcp " + in + " port " +
                             p + " or udp " + in + " port " + p + ")) or (" + kOutgoing +
                             " and ip and (tcp " + out + " port " + p + " or udp " + out +
                             " port " + p + "))";
    terms.push_back(Not(base, negated));
  };
  if (rule.hasLocalPort) port(rule.localPort, true, rule.localPortNegated);
  if (rule.hasRemotePort) port(rule.remotePort, false, rule.remotePortNegated);
  // Both adds no term, since it matches either direction.
  if (rule.hasDirection && rule.directionCode != kDirectionBoth)
    terms.push_back(rule.directionCode == kDirectionIncoming ? kIncoming : kOutgoing);
  std::string out;
  for (const std::string& t : terms) out += (out.empty() ? "" : " and ") + t;
  // A rule with no terms matches everything; the expression compares the first byte with itself,
  // which is true for any frame.
  return out.empty() ? "ether[0] = ether[0]" : out;
}

// Rules are joined with "or", for example "(A) or (B)". A nonzero mode selects records that match
// any rule; mode zero selects those that match none.
std::string TableToBpf(const RuleTableImage& image) {
  std::string any;
  for (std::uint32_t i = 0; i < image.count; ++i)
    any += (i ? " or (" : "(") + RuleToBpf(image.rules[i]) + ")";
  return image.mode ? any : "not (" + any + ")";
}

// Lines end in CRLF, as in the 500-rule text.
std::string DefaultText() {
  std::string text;
  for (std::string_view line : kDefaultDisplayingRules) text += std::string(line) + "\r\n";
  return text;
}

// A black list of 500 rules in the forms the rule editor and the quick rules write.
std::string FiveHundredText() {
  // The EXCLUDED header line makes the 500 rules a black list, and seed 7 fixes their values.
  std::string text = "EXCLUDED\r\n";
  std::mt19937 random(7);
  for (int i = 0; i < 500; ++i) {
    const std::string host = Dotted(0xAC100000u + static_cast<std::uint32_t>(random() % 65536));
    // The four forms repeat in turn, 125 rules each.
    switch (i % 4) {
      case 0:
        text += "Protocol==IP and Address==" + host + "\r\n";
        break;
      case 1:
        text += "Protocol==TCP and Direction==Outgoing and Address==" + host +
                " and RemotePort==" + std::to_string(1 + random() % 1000) + "\r\n";
        break;
      case 2:
        text += "Protocol==UDP and Direction==Both and LocalPort==" +
                std::to_string(1000 + random() % 20000) + "\r\n";
        break;
      default: {
        // The range covers 17 addresses, low to low + 16 inclusive; because 60000 + 16 stays below
        // 65536, it never leaves 198.18.x.x.
        const std::uint32_t low = 0xC6120000u + static_cast<std::uint32_t>(random() % 60000);
        text += "Protocol==TCP and Direction==Incoming and Address(>=" + Dotted(low) +
                " and <=" + Dotted(low + 16) + ")\r\n";
      }
    }
  }
  return text;
}

// One rule table in both forms: the compiled image for the matcher and the BPF program built from
// it. The program is freed with pcap_freecode at the end of main.
struct Table {
  std::string name;
  std::unique_ptr<RuleTableImage> image = std::make_unique<RuleTableImage>();
  std::string bpfText;
  bpf_program bpf{};
  // Only the pcap_compile call is timed.
  double compileSeconds = 0;
};

// gPcapHeaders is indexed in step with gRecords and is filled in main before any Prepare call.
std::vector<Record> gRecords;
std::vector<pcap_pkthdr> gPcapHeaders;
std::map<std::string, std::unique_ptr<Table>> gTables;

// Builds a table and keeps it only if the matcher and BPF agree on every record. Any failure
// prints a message and returns false, and main then exits with 1.
bool Prepare(const std::string& name, const std::string& text) {
  auto table = std::make_unique<Table>();
  table->name = name;
  if (!CompileRuleText(text, *table->image).Ok()) {
    std::fprintf(stderr, "%s: rule text does not compile\n", name.c_str());
    return false;
  }
  table->bpfText = TableToBpf(*table->image);
  // A dead Ethernet handle lets pcap_compile run without opening a device.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  const auto start = std::chrono::steady_clock::now();
  // The 1 asks libpcap to optimise the program; with no netmask known, broadcast tests are not
  // usable.
  const int rc = pcap_compile(dead, &table->bpf, table->bpfText.c_str(), 1, PCAP_NETMASK_UNKNOWN);
  table->compileSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) {
    std::fprintf(stderr, "%s: pcap_compile: %s\n", name.c_str(), pcap_geterr(dead));
    // The error text is read before closing, since pcap_geterr's text belongs to the handle.
    pcap_close(dead);
    return false;
  }
  // The compiled program stays valid after the handle is closed.
  pcap_close(dead);
  // Both filters must give the same answer for every record.
  std::size_t selected = 0, mismatches = 0;
  for (std::size_t i = 0; i < gRecords.size(); ++i) {
    const bool ours = EvaluateRuleTable(*table->image, gRecords[i].header);
    const bool bpf =
        pcap_offline_filter(&table->bpf, &gPcapHeaders[i], gRecords[i].frame.data()) != 0;
    selected += ours;
    mismatches += ours != bpf;
  }
  std::printf(
      "%-8s %u rules, BPF program %u instructions (compiled in %.3f s), %zu of %zu records "
      "selected, %zu disagreements\n",
      name.c_str(), table->image->count, table->bpf.bf_len, table->compileSeconds, selected,
      gRecords.size(), mismatches);
  if (mismatches != 0) return false;
  // Only tables that passed the agreement check reach gTables, so the benchmarks time filters
  // known to give identical answers.
  gTables[name] = std::move(table);
  return true;
}

// Each iteration runs the matcher over all records. The sum passes through DoNotOptimize so the
// loop cannot be dropped.
void BM_Rules(benchmark::State& state, const std::string& name) {
  const RuleTableImage& image = *gTables.at(name)->image;
  for (auto _ : state) {
    std::size_t selected = 0;
    for (const Record& r : gRecords) selected += EvaluateRuleTable(image, r.header);
    benchmark::DoNotOptimize(selected);
  }
  // Items count records, so the rate shown is records per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gRecords.size()));
}

// Same loop as BM_Rules, with libpcap's interpreter over the raw frames.
void BM_Bpf(benchmark::State& state, const std::string& name) {
  const bpf_program& program = gTables.at(name)->bpf;
  for (auto _ : state) {
    std::size_t selected = 0;
    for (std::size_t i = 0; i < gRecords.size(); ++i)
      selected += pcap_offline_filter(&program, &gPcapHeaders[i], gRecords[i].frame.data()) != 0;
    benchmark::DoNotOptimize(selected);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gRecords.size()));
}

// Writes the 500-rule text as Block.rul in a new temporary folder, then times RuleSet reloading
// it. A load that fails or yields a count other than 500 ends the run with an error.
void BM_LoadRuleFile500(benchmark::State& state) {
  char pattern[] = "/tmp/tw-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path folder = pattern;
  {
    std::ofstream out(folder / "Block.rul", std::ios::binary);
    out << FiveHundredText();
  }
  // Answers Ok to every message, so a load never waits on a prompt.
  struct Silent final : Notifier {
    MessageAnswer Show(const Message&) override { return MessageAnswer::Ok; }
  } notifier;
  RuleSet set(RuleKind::Firewall, folder, notifier);
  for (auto _ : state) {
    if (!set.LoadRuleFile() || set.GetImage().image->count != 500) {
      state.SkipWithError("the file did not load");
      break;
    }
  }
  // Reached after an error break too, so the folder is always removed once mkdtemp has succeeded.
  std::filesystem::remove_all(folder);
}

// Times parsing and compiling the same text without file reads, for comparison with
// LoadRuleFile/500.
void BM_CompileText500(benchmark::State& state) {
  const std::string text = FiveHundredText();
  auto image = std::make_unique<RuleTableImage>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(CompileRuleText(text, *image));
  }
}

// Keeps each run's CPU time per iteration so that the summary can compare them; on a busy
// machine the wall-clock time also counts the waits for a processor.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions the median stands for the run.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Mean and standard-deviation aggregates are skipped, and so are runs with no iterations,
      // such as ones skipped with an error.
      if (!median && (run.run_type != Run::RT_Iteration || run.iterations == 0)) continue;
      // CPU time comes in the run's time unit; dividing by that unit's multiplier gives seconds.
      // For example, 12.5 in microseconds is 12.5e-6 s, or 12500 ns. The key is the registered
      // name, such as "Rules/default".
      nsPerIteration[run.run_name.str()] =
          run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }
  std::map<std::string, double> nsPerIteration;
};

}  // namespace

int main(int argc, char** argv) {
  // caplen equals len, so BPF sees every byte of each frame.
  gRecords = MakeTraffic(4096);
  for (const Record& r : gRecords) {
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(r.frame.size());
    gPcapHeaders.push_back(h);
  }
  // Both tables must be stored before registration, since the benchmarks look them up with
  // gTables.at.
  if (!Prepare("default", DefaultText()) || !Prepare("500", FiveHundredText())) return 1;

  for (const char* name : {"default", "500"}) {
    benchmark::RegisterBenchmark((std::string("Rules/") + name).c_str(), BM_Rules,
                                 std::string(name));
    benchmark::RegisterBenchmark((std::string("Bpf/") + name).c_str(), BM_Bpf, std::string(name));
  }
  benchmark::RegisterBenchmark("LoadRuleFile/500", BM_LoadRuleFile500)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("CompileRuleText/500", BM_CompileText500)
      ->Unit(benchmark::kMicrosecond);

  // Flags such as a benchmark filter are parsed only after every benchmark is registered.
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nCPU time per record\n%-8s %14s %14s %10s\n", "table", "rules ns", "BPF ns",
              "BPF/rules");
  for (const char* name : {"default", "500"}) {
    const auto rules = reporter.nsPerIteration.find(std::string("Rules/") + name);
    const auto bpf = reporter.nsPerIteration.find(std::string("Bpf/") + name);
    // A pair with a side that did not run, for example one removed by a filter, is left out of the
    // summary.
    if (rules == reporter.nsPerIteration.end() || bpf == reporter.nsPerIteration.end()) continue;
    const double n = static_cast<double>(gRecords.size());
    // Per-record time is the per-iteration time divided by 4096. A ratio above 1 means BPF took
    // longer than the matcher.
    std::printf("%-8s %14.2f %14.2f %9.1fx\n", name, rules->second / n, bpf->second / n,
                bpf->second / rules->second);
    // For bench/run-all.sh's table: what, ours, peer, theirs, times better.
    std::printf("@row|rule match, %s table|%.1f ns/record|libpcap BPF filter|%.1f ns/record|%.2f\n",
                name, rules->second / n, bpf->second / n, bpf->second / rules->second);
  }
  const auto load = reporter.nsPerIteration.find("LoadRuleFile/500");
  // The load time is stored in ns and printed in microseconds.
  if (load != reporter.nsPerIteration.end())
    std::printf("500-rule file load: %.1f us (pcap_compile of the same table: %.3f s)\n",
                load->second / 1000, gTables.at("500")->compileSeconds);
  for (auto& [name, table] : gTables) pcap_freecode(&table->bpf);
  benchmark::Shutdown();
  return 0;
}
