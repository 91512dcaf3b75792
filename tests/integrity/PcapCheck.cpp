#include "PcapCheck.h"

#include <pcap/pcap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tw::test {

PcapRead ReadWithLibpcap(const std::filesystem::path& file) {
  PcapRead read;
  char message[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = pcap_open_offline(file.c_str(), message);
  if (pcap == nullptr) {
    read.error = message;
    return read;
  }
  read.opened = true;
  read.linkType = pcap_datalink(pcap);
  pcap_pkthdr* head = nullptr;
  const u_char* data = nullptr;
  int status = 0;
  while ((status = pcap_next_ex(pcap, &head, &data)) == 1) {
    ReadPacket p;
    p.sec = static_cast<std::uint32_t>(head->ts.tv_sec);
    p.usec = static_cast<std::uint32_t>(head->ts.tv_usec);
    p.wireLength = head->len;
    p.bytes.assign(data, data + head->caplen);
    read.packets.push_back(std::move(p));
  }
  // -2 is the end of the file; -1 a damaged one (a record cut short, say).
  if (status != PCAP_ERROR_BREAK) read.error = pcap_geterr(pcap);
  pcap_close(pcap);
  return read;
}

TsharkRead ReadWithTshark(const std::filesystem::path& file) {
  TsharkRead read;
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) return read;
  read.available = true;
  char pattern[] = "/tmp/tw-tshark-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) return read;
  ::close(fd);
  const std::string errors = pattern;
  // The path is ours (a temporary folder), quoted for the shell that popen starts.
  const std::string command =
      "tshark -n -r '" + file.string() + "' -T fields -e frame.len 2>'" + errors + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return read;
  char line[64];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    read.lengths.push_back(static_cast<std::uint32_t>(std::strtoul(line, nullptr, 10)));
  }
  const int status = ::pclose(pipe);
  std::ifstream in(errors);
  std::string complaint(std::istreambuf_iterator<char>(in), {});
  ::unlink(errors.c_str());
  // tshark warns on every run as root; that line is no complaint about the file.
  std::istringstream lines(complaint);
  read.complaint.clear();
  for (std::string l; std::getline(lines, l);) {
    if (l.find("Running as user") != std::string::npos || l.empty()) continue;
    read.complaint += l + "\n";
  }
  read.clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && read.complaint.empty();
  return read;
}

}  // namespace tw::test
