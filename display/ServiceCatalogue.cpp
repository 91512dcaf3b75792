/*
 * Maps a protocol name and a port to the texts shown about a well-known service. A fixed table
 * ends in a row with port 0. LookupService accepts only TCP or UDP, then walks the table in order
 * and returns the first row whose port's low 16 bits match and whose transport fits.
 * DescribeService turns that row into one display text, plus a separate warning pointer into the
 * table. The table is read-only and these functions share no mutable state; the only allocation is
 * the returned string.
 */
#include "display/ServiceCatalogue.h"

#include <strings.h>

#include <array>

namespace tw {

namespace {

// Every row of the table uses this value, so each port is described the same way for TCP and for
// UDP.
constexpr std::uint32_t B = kTransportBoth;

// Rows are in ascending port order, and the last row, with port 0, ends the walk in LookupService,
// so a new row belongs before it. A row with a null name is shown under the protocol name itself.
constexpr std::array<ServiceEntry, 52> kCatalogue{{
    {B, 1, "TCPMUX", "TCP Port Service Multiplexer", nullptr, nullptr},
    {B, 2, "compressnet", "Management Utility", nullptr, nullptr},
    {B, 5, "RJE", "Remote Job Entry", nullptr, nullptr},
    {B, 7, "ECHO", nullptr, nullptr, nullptr},
    {B, 13, "DAYTIME", nullptr, nullptr, nullptr},
    {B, 18, "MSP", "Message Send Protocol", nullptr, nullptr},
    {B, 20, "FTP", "File Transfer Data",
     "a standard way of transferring files across the Internet ", nullptr},
    {B, 21, "FTP", "File Transfer Control",
     "a standard way of transferring files across the Internet ", nullptr},
    {B, 23, "TELNET", nullptr, nullptr, nullptr},
    {B, 25, "SMTP", "Simple Mail Transfer Protocol",
     "a method used in sending and receiving e-mail", "Possible email spyware Attacks"},
    {B, 29, "MSG-ICP", nullptr, nullptr, nullptr},
    {B, 37, "TIME", nullptr, nullptr, nullptr},
    {B, 42, "NAMESERVER", "Host Name Server", nullptr, nullptr},
    {B, 43, "WHOIS", "Who Is", nullptr, nullptr},
    {B, 49, "LOGIN", "Login Host Protocol", nullptr, nullptr},
    {B, 53, "DNS", "Domain Name Server Protocol", "is used to find any website on the Internet",
     "Possible ADM worm, li0n, W32.Dasher.B, MuSka52 Attacks"},
    {B, 67, "BOOTPS", "Bootstrap Protocol Server",
     "a protocol that can automatically configure a network device ", nullptr},
    {B, 68, "BOOTPS", "Bootstrap Protocol Client",
     "a protocol that can automatically configure a network device ", nullptr},
    {B, 69, "TFTP", "Trivial File Transfer", nullptr, nullptr},
    {B, 70, "GOPHER", "Gopher Services", nullptr, nullptr},
    {B, 79, "FINGER", nullptr, nullptr, nullptr},
    {B, 80, "HTTP", "World Wide Web HTTP", "a communications protocol that enables Web browsing",
     "Possible Backdoor.Nodelm, Backdoor.Hesive.B, Trojan.Esteems.C Attacks\r\n"
     "Note: Many prgrams update itself on port 80"},
    {B, 103, "GPPITNP", "Genesis Point-to-Point Trans Net", nullptr, nullptr},
    {B, 108, "SNAGAS", "SNA Gateway Access Server", nullptr, nullptr},
    {B, 109, "POP2", "Post Office Protocol - Version 2", "a method of retrieving e-mail ", nullptr},
    {B, 110, "POP3", "Post Office Protocol - Version 3", "a method of retrieving e-mail ", nullptr},
    {B, 115, "SFTP", "Simple File Transfer Protocol", nullptr, nullptr},
    {B, 118, "SQLSERV", "SQL Services", nullptr, nullptr},
    {B, 119, "NNTP", "Network News Transfer Protocol", nullptr, nullptr},
    {B, 137, "NETBIOS-NS", "NETBIOS Name Service", nullptr, nullptr},
    {B, 138, "NETBIOS-DGM", "NETBIOS Datagram Service", nullptr, nullptr},
    {B, 139, "NETBIOS-SSN", "NETBIOS Session Service", nullptr, nullptr},
    {B, 150, "SQL-NET", nullptr, nullptr, nullptr},
    {B, 156, "SQLSRV", "SQL Service", nullptr, nullptr},
    {B, 161, "SNMP", nullptr, nullptr, nullptr},
    {B, 162, "SNMPTRAP", nullptr, nullptr, nullptr},
    {B, 179, "BGP", "Border Gateway Protocol", nullptr, nullptr},
    {B, 190, "GACP", "Gateway Access Control Protocol", nullptr, nullptr},
    {B, 194, "IRC", "Internet Relay Chat Protocol", nullptr, nullptr},
    {B, 197, "DLS", "Directory Location Service", nullptr, nullptr},
    {B, 198, "DLS-MON", "Directory Location Service Monitor", nullptr, nullptr},
    {B, 389, "LDAP", "Lightweight Directory Access Protocol", nullptr, nullptr},
    {B, 443, "HTTPS", "https  MCom", "a method enabling the secured Web browsing", nullptr},
    {B, 445, "Microsoft-DS", nullptr, "a method used for file sharing", nullptr},
    {B, 1863, "MSNP", "MSN Messenger protocol", nullptr,
     "Possible Backdoor.Kaitex.e, Backdoor.Bifrose.E Attacks"},
    {B, 5190, "ICQ", "ICQ or AIM", nullptr, "Possible W32.HLLW.Anig, W32.Dedler.Worm Attacks"},
    {B, 6667, "IRC", "Internet Relay Chat Protocol", nullptr,
     "Possible Mytob, Linkbot.M, Lateda.B Attacks\r\nNote: Most spy bots work on port 6667"},
    {B, 7000, nullptr, nullptr, nullptr, "Possible W32.Gaobot.BQJ, SubSeven Attacks"},
    {B, 8080, "HTTP", "World Wide Web HTTP", nullptr,
     "Possible Backdoor.Nodelm, W32.Spybot.KHC, GrayDove Attacks"},
    {B, 8585, nullptr, nullptr, nullptr, "Possible W32.Mytob.QA@mm, W32.Mytob.PP@mm Attacks"},
    {B, 10324, nullptr, nullptr, nullptr, "Possible W32.Linkbot.M Attack"},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
}};

// Comparing lengths first lets strncasecmp run over exactly a.size() bytes, even though a need not
// end in a zero. For example, "tcp" matches "TCP", while "TCPX" fails on length.
bool SameText(std::string_view a, const char* b) {
  const std::string_view bv(b);
  return a.size() == bv.size() && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

std::span<const ServiceEntry> ServiceCatalogue() {
  return kCatalogue;
}

const ServiceEntry* LookupService(std::string_view protocolName, std::uint32_t port) {
  // Case is ignored, so "udp" and "Udp" pass. Any other name, such as "ICMP", returns null before
  // the table is read.
  const bool tcp = SameText(protocolName, "TCP");
  if (!tcp && !SameText(protocolName, "UDP")) return nullptr;
  const std::uint32_t transport = tcp ? kTransportTcp : kTransportUdp;
  for (const ServiceEntry& row : kCatalogue) {
    // The terminator row stops the walk, so a lookup for port 0 finds nothing.
    if (row.port == 0) break;
    // Only the low 16 bits are compared. For example, port 65616 is 0x10050 and matches the row
    // for port 80.
    if ((row.port & 0xFFFF) == (port & 0xFFFF) &&
        (row.transport == transport || row.transport == kTransportBoth))
      return &row;
  }
  return nullptr;
}

ServiceText DescribeService(std::string_view protocolName, std::uint32_t port) {
  const ServiceEntry* row = LookupService(protocolName, port);
  ServiceText out;
  // For an unknown port or protocol, the text is the protocol name exactly as given, in its own
  // case, and warning stays null.
  if (row == nullptr) {
    out.text = protocolName;
    return out;
  }
  // For TCP port 25, this gives "SMTP(Simple Mail Transfer Protocol), a method used in sending and
  // receiving e-mail", with the row's warning beside it. Port 7000 over UDP has no name, full name
  // or description, so it gives just "UDP" plus its warning.
  out.text = row->name != nullptr ? std::string(row->name) : std::string(protocolName);
  if (row->fullName != nullptr) out.text.append("(").append(row->fullName).append(")");
  if (row->description != nullptr) out.text.append(", ").append(row->description);
  // This is a pointer into the static table, not a copy, so it stays valid for as long as the
  // program runs.
  out.warning = row->warning;
  return out;
}

}  // namespace tw
