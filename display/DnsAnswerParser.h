#pragma once

#include "core/CaptureRecord.h"
#include "display/NameCache.h"

namespace tw {

// Whether the helper reads past the record's header: only an incoming UDP datagram from port
// 53 may carry names.
[[nodiscard]] bool MayCarryDnsAnswer(const CaptureRecordHeader& header);

// The helper thread's step for one record: an incoming UDP datagram from port 53 is parsed as
// a DNS response. Returns the number of names remembered.
int LearnNames(const CaptureRecord& record, NameSink& sink);

// Parses the record's payload (an Ethernet frame, IPv4 or IPv6) as a DNS response and remembers
// every address record of its answers (A and AAAA) under the answer's owner name. A malformed
// message ends the parsing where it goes wrong; names already remembered stay. Never reads outside
// the payload bytes present, whatever payloadLen claims. Returns the number of names remembered.
int ParseDnsResponse(const CaptureRecord& record, NameSink& sink);

}  // namespace tw
