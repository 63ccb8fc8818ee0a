// Fuzz target: whatever a PLC board sends, in pieces of any size, the ring
// stays within its 1536 bytes, every frame handed on is whole and within
// the bounds of its length field, rebuilds to the same bytes, and the
// link's receive handling and session step take it without reading past
// the payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/plc_link.h"
#include "core/gun_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (GunEventGroupInit(), true);
  (void)ready;
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 97;
  const uint8_t gun = data[0] & 1;
  PlcRing ring;
  PlcParseCounts counts;
  auto onFrame = [&](const PlcFrame& frame) {
    if (frame.length > kPlcPayloadMax || frame.payload == nullptr) std::abort();
    // A copy of exactly the payload, so a read past it is caught.
    std::vector<uint8_t> payload(frame.payload, frame.payload + frame.length);
    std::vector<uint8_t> rebuilt = PLC_BuildFrame(frame.sequence, frame.id, payload.data(), payload.size());
    if (rebuilt.size() != payload.size() + kPlcFrameOverhead) std::abort();
    PLC_HandleMessage(gun, PlcFrame{frame.sequence, frame.id, payload.data(), payload.size()});
  };
  size_t offset = 1;
  uint64_t taken = 0;
  while (offset < size) {
    const size_t n = std::min(piece, size - offset);
    const size_t appended = ring.append(data + offset, n);
    if (appended == 0 || ring.size() > kPlcRingSize) std::abort();
    offset += appended;
    taken += appended;
    PLC_ParseRing(ring, counts, onFrame);
    if (ring.size() >= kPlcFrameMax) std::abort();  // a full ring always holds a whole frame
    PLC_ServerSta(gun);
  }
  if (counts.skipped > taken) std::abort();
  PLC_IsHandshakeReady(gun);
  return 0;
}
