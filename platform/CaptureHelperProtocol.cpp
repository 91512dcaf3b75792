/*
 * Builds and checks the fixed-size messages that pass between the monitor and the capture helper.
 * The monitor encodes requests with the Encode*Request functions, and the helper runs
 * DecodeHelperRequest on each message. That decoder refuses anything whose size, magic, reserved
 * fields, names or rule table differ from what those encoders write, and it puts the reason in
 * `why`. The helper answers with EncodeHelperReply or EncodeBatchNote, and the monitor checks
 * those with DecodeHelperMessage, which also keeps a batch's slot and length inside the ring. Both
 * directions move bytes with memcpy into the header structs, so neither reads a struct straight
 * out of the message buffer.
 */
#include "platform/CaptureHelperProtocol.h"

#include <algorithm>
#include <cstring>

#include "platform/NftFirewall.h"

namespace tw {
namespace {

// Copies the object's bytes as the struct lays them out, so every field lands in the message at
// the offset the receiver's memcpy expects.
template <typename T>
std::vector<std::byte> Bytes(const T& value) {
  std::vector<std::byte> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// Each request header carries the magic and a reserved word of 0, the two header fields
// DecodeHelperRequest checks.
HelperRequestHeader Header(HelperOp op, std::uint32_t sequence) {
  return {kHelperMagic, static_cast<std::uint32_t>(op), sequence, 0};
}

// Maps an operation code to the one message size accepted for it. Operations without a body are
// the 16-byte header alone. A code outside the enum falls out of the switch and yields nothing,
// which the decoder reports as an unknown operation.
std::optional<std::size_t> RequestSize(std::uint32_t op) {
  switch (static_cast<HelperOp>(op)) {
    case HelperOp::Open:
      return sizeof(HelperOpenRequest);
    case HelperOp::SetBlocking:
      return sizeof(HelperBlockingRequest);
    case HelperOp::Release:
      return sizeof(HelperReleaseRequest);
    case HelperOp::StartCapture:
    case HelperOp::StopCapture:
    case HelperOp::StopBlocking:
    case HelperOp::LossReport:
    case HelperOp::Headroom:
      return sizeof(HelperRequestHeader);
  }
  return std::nullopt;
}

bool AllZero(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  return std::all_of(p, p + size, [](unsigned char c) { return c == 0; });
}

// A flag byte must be exactly 0 or 1; any other value means the table was not written by the
// compiler.
bool Flag(std::uint8_t value) {
  return value <= 1;
}

// One name field: a safe name, then zeros to the end of the field.
std::optional<std::string> NameField(const char (&field)[kHelperNameField]) {
  // strnlen stops at the field size, so a field with no zero byte gives 16 and is refused. Bytes
  // after the name must also be zero: "eth0" followed by a stray nonzero byte fails even though
  // the name itself passes.
  const std::size_t length = strnlen(field, kHelperNameField);
  if (length == kHelperNameField) return std::nullopt;
  if (!AllZero(field + length, kHelperNameField - length)) return std::nullopt;
  std::string name(field, length);
  if (!IsSafeInterfaceName(name)) return std::nullopt;
  return name;
}

// Sets the reason and returns an empty result, so each check in DecodeHelperRequest fails in a
// single return statement.
std::optional<HelperRequest> Refuse(std::string& why, std::string reason) {
  why = std::move(reason);
  return std::nullopt;
}

}  // namespace

bool HasCompiledShape(const RuleTableImage& table) {
  // The selector may be at most kSelectNone and the mode is a flag; the header fields are checked
  // before the count is used to index rules.
  if (table.selector > kSelectNone || !Flag(table.mode)) return false;
  if (!AllZero(table.reserved, sizeof table.reserved) || table.count > kMaxRules) return false;
  for (std::uint32_t i = 0; i < table.count; ++i) {
    const CompiledRule& r = table.rules[i];
    // Protocol codes run from 0 to 7 and direction codes up to kDirectionOutgoing; the compiler
    // never negates a direction, so any nonzero value is refused.
    if (r.protocol > 7 || r.directionCode > kDirectionOutgoing) return false;
    if (r.directionNegated != 0) return false;
    for (const std::uint8_t flag :
         {r.protocolNegated, r.addressNegated, r.localPortNegated, r.remotePortNegated,
          r.hasProtocol, r.hasAddress, r.hasLocalPort, r.hasRemotePort, r.hasDirection,
          r.addressIsRange, r.addressIpv6}) {
      if (!Flag(flag)) return false;
    }
    // An IPv6 term keeps its bounds in the IPv6 part only; an IPv4 one leaves that entry empty.
    if (r.addressIpv6 ? (r.address != 0 || r.addressHigh != 0)
                      : !AllZero(&table.ipv6[i], sizeof table.ipv6[i]))
      return false;
  }
  // Count is already at most kMaxRules here, so this does not wrap. With count 3, the zero check
  // starts at rules[3] and ipv6[3] and runs to the end of both arrays.
  const std::size_t unused = kMaxRules - table.count;
  return AllZero(table.rules + table.count, sizeof(CompiledRule) * unused) &&
         AllZero(table.ipv6 + table.count, sizeof(Ipv6AddressRange) * unused);
}

std::optional<HelperRequest> DecodeHelperRequest(std::span<const std::byte> message,
                                                 std::string& why) {
  // The header is copied only after the length check, and the operation's size is known before any
  // body is read, so every memcpy below stays within `message`.
  HelperRequestHeader header{};
  if (message.size() < sizeof header) return Refuse(why, "shorter than a request header");
  std::memcpy(&header, message.data(), sizeof header);
  if (header.magic != kHelperMagic) return Refuse(why, "not a request (wrong magic)");
  const std::optional<std::size_t> size = RequestSize(header.op);
  if (!size) return Refuse(why, "unknown operation " + std::to_string(header.op));
  // This exact size match is what lets each case below copy its whole struct without further
  // length tests.
  if (message.size() != *size)
    return Refuse(why, "wrong size " + std::to_string(message.size()) + " for operation " +
                           std::to_string(header.op) + " (" + std::to_string(*size) + ")");
  if (header.reserved != 0) return Refuse(why, "reserved header field not zero");

  HelperRequest request;
  request.op = static_cast<HelperOp>(header.op);
  request.sequence = header.sequence;
  switch (request.op) {
    case HelperOp::Open: {
      // Large: kept off the small stack a fuzzer or the helper's thread may have.
      auto open = std::make_unique<HelperOpenRequest>();
      // The whole 536-byte message is the struct, header included, so it is copied from offset 0.
      std::memcpy(open.get(), message.data(), sizeof *open);
      if (open->reserved != 0) return Refuse(why, "reserved field not zero");
      // A count above 32 is refused before the loop indexes names. A count of 0 passes and leaves
      // `interfaces` empty.
      if (open->interfaceCount > kHelperMaxInterfaces) return Refuse(why, "too many interfaces");
      for (std::uint32_t i = 0; i < open->interfaceCount; ++i) {
        std::optional<std::string> name = NameField(open->names[i]);
        if (!name) return Refuse(why, "interface " + std::to_string(i) + " is no safe name");
        // Duplicates are found by a linear search over the names already accepted; with at most 32
        // names that is at most 496 comparisons.
        if (std::find(request.interfaces.begin(), request.interfaces.end(), *name) !=
            request.interfaces.end())
          return Refuse(why, "interface " + std::to_string(i) + " named twice");
        request.interfaces.push_back(std::move(*name));
      }
      // Fields past the count must be zero too: with a count of 2, the remaining 30 fields of 16
      // bytes (480 bytes) are checked.
      const std::size_t unused = kHelperMaxInterfaces - open->interfaceCount;
      if (!AllZero(open->names + open->interfaceCount, unused * kHelperNameField))
        return Refuse(why, "unused interface fields not zero");
      break;
    }
    case HelperOp::SetBlocking: {
      // The table starts right after the 16-byte header and is copied to the heap, like Open's
      // struct.
      request.table = std::make_unique<RuleTableImage>();
      std::memcpy(request.table.get(), message.data() + sizeof header, sizeof(RuleTableImage));
      if (!HasCompiledShape(*request.table))
        return Refuse(why, "the rule table is not as the compiler writes it");
      break;
    }
    case HelperOp::Release: {
      HelperReleaseRequest release{};
      std::memcpy(&release, message.data(), sizeof release);
      // Only the slot is bounded here; the batch number is passed through as received.
      if (release.slot >= kHelperSlotCount) return Refuse(why, "no such slot");
      request.slot = release.slot;
      request.batch = release.batch;
      break;
    }
    // Bare operations carry nothing beyond the header, which is already checked.
    default:
      break;
  }
  return request;
}

std::vector<std::byte> EncodeOpenRequest(std::uint32_t sequence,
                                         const std::vector<std::string>& interfaces) {
  if (interfaces.size() > kHelperMaxInterfaces) return {};
  auto request = std::make_unique<HelperOpenRequest>();
  // Clearing the whole struct zeroes the unused name fields and the bytes after each name, which
  // NameField and the unused-field check on the helper require.
  std::memset(request.get(), 0, sizeof *request);
  request->header = Header(HelperOp::Open, sequence);
  request->interfaceCount = static_cast<std::uint32_t>(interfaces.size());
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    // A name of 16 or more characters leaves no room for its terminator and would fail NameField.
    // Any bad name makes the whole result empty rather than a partial request.
    if (!IsSafeInterfaceName(interfaces[i]) || interfaces[i].size() >= kHelperNameField) return {};
    std::memcpy(request->names[i], interfaces[i].data(), interfaces[i].size());
  }
  return Bytes(*request);
}

// The table is sent as given, so it must already have the compiled shape or HasCompiledShape
// refuses it on the helper.
std::vector<std::byte> EncodeBlockingRequest(std::uint32_t sequence, const RuleTableImage& table) {
  std::vector<std::byte> out(sizeof(HelperBlockingRequest));
  const HelperRequestHeader header = Header(HelperOp::SetBlocking, sequence);
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + sizeof header, &table, sizeof table);
  return out;
}

std::vector<std::byte> EncodeReleaseRequest(std::uint32_t sequence, std::uint32_t slot,
                                            std::uint32_t batch) {
  return Bytes(HelperReleaseRequest{Header(HelperOp::Release, sequence), slot, batch});
}

std::vector<std::byte> EncodeBareRequest(HelperOp op, std::uint32_t sequence) {
  return Bytes(Header(op, sequence));
}

std::vector<std::byte> EncodeHelperReply(std::uint32_t sequence, bool ok, const std::string& text) {
  // Text is cut to kHelperMaxText (4096 bytes), the same bound DecodeHelperMessage enforces, so a
  // long reason still gives a message that decodes.
  const std::size_t length = std::min(text.size(), kHelperMaxText);
  const HelperMessageHeader header{kHelperMagic,
                                   static_cast<std::uint32_t>(HelperMessageKind::Reply),
                                   sequence,
                                   ok ? 1u : 0u,
                                   0,
                                   static_cast<std::uint32_t>(length)};
  std::vector<std::byte> out = Bytes(header);
  const auto* chars = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), chars, chars + length);
  return out;
}

std::vector<std::byte> EncodeBatchNote(std::uint32_t batch, std::uint32_t slot,
                                       std::uint32_t bytes) {
  // A batch note reuses the message header: `sequence` holds the batch number, `value` the slot
  // and `bytes` the record bytes, with no text after it.
  return Bytes(HelperMessageHeader{
      kHelperMagic, static_cast<std::uint32_t>(HelperMessageKind::Batch), batch, slot, bytes, 0});
}

std::optional<HelperMessage> DecodeHelperMessage(std::span<const std::byte> message) {
  HelperMessageHeader header{};
  if (message.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, message.data(), sizeof header);
  // The length must equal the header plus textLength exactly, so a truncated message or one with
  // trailing bytes is refused before any text is read.
  if (header.magic != kHelperMagic || header.textLength > kHelperMaxText ||
      message.size() != sizeof header + header.textLength)
    return std::nullopt;
  HelperMessage out;
  out.sequence = header.sequence;
  out.value = header.value;
  out.bytes = header.bytes;
  if (header.kind == static_cast<std::uint32_t>(HelperMessageKind::Reply)) {
    // A reply's value must be 0 or 1.
    if (header.value > 1) return std::nullopt;
    out.kind = HelperMessageKind::Reply;
    out.text.assign(reinterpret_cast<const char*>(message.data() + sizeof header),
                    header.textLength);
  } else if (header.kind == static_cast<std::uint32_t>(HelperMessageKind::Batch)) {
    // The slot must be below 4 and the length within one 388000-byte slot, so the slot's offset
    // plus `bytes` stays inside the 1552000-byte ring.
    if (header.value >= kHelperSlotCount || header.bytes > kHelperSlotBytes ||
        header.textLength != 0)
      return std::nullopt;
    out.kind = HelperMessageKind::Batch;
  } else {
    // Any other kind is refused.
    return std::nullopt;
  }
  return out;
}

}  // namespace tw
