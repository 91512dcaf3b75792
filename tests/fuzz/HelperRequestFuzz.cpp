// libFuzzer target for the capture helper's request decoder: the input is one message as the
// monitor's end of the socket could send it. A request that passes is re-encoded by the
// monitor's own encoders and must decode to the same request, and the helper's own messages
// are read back as the monitor reads them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/CaptureHelperProtocol.h"

using tw::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(reinterpret_cast<const std::byte*>(data), size);
  std::string why;
  const std::optional<tw::HelperRequest> request = tw::DecodeHelperRequest(bytes, why);
  Check(request.has_value() == why.empty(), "a request passes or says why not");
  if (request) {
    std::vector<std::byte> again;
    switch (request->op) {
      case tw::HelperOp::Open:
        Check(request->interfaces.size() <= tw::kHelperMaxInterfaces, "at most 32 interfaces");
        again = tw::EncodeOpenRequest(request->sequence, request->interfaces);
        break;
      case tw::HelperOp::SetBlocking:
        Check(request->table != nullptr && tw::HasCompiledShape(*request->table),
              "a table of the compiled shape");
        again = tw::EncodeBlockingRequest(request->sequence, *request->table);
        break;
      case tw::HelperOp::Release:
        Check(request->slot < tw::kHelperSlotCount, "a slot inside the ring");
        again = tw::EncodeReleaseRequest(request->sequence, request->slot, request->batch);
        break;
      default:
        again = tw::EncodeBareRequest(request->op, request->sequence);
        break;
    }
    Check(again.size() == size && std::memcmp(again.data(), data, size) == 0,
          "a request that passes is exactly what the monitor writes for it");
  }
  if (const auto message = tw::DecodeHelperMessage(bytes)) {
    if (message->kind == tw::HelperMessageKind::Batch)
      Check(message->value < tw::kHelperSlotCount && message->bytes <= tw::kHelperSlotBytes,
            "a note inside the ring");
  }
  return 0;
}
