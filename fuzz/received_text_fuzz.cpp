// The path of a text from the central system: pieces joined into a
// message, the message read as an OCPP-J frame, and the running session's
// handling of it (a CALL answered or dispatched, an answer matched or
// routed to a gun, whose thread then handles it).
//
// Input: byte 0 chooses the piece size (1 + 17 * byte); the rest holds
// messages separated by 0xFF bytes (never part of UTF-8 text). Messages
// are joined under a 4 KiB limit so that refusals are reached as well.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/wiring.h"
#include "charging/charge_point.h"
#include "charging/gun_cycle.h"
#include "ocpp/gun_channel.h"
#include "ocpp/session.h"
#include "ocpp/session_state.h"
#include "ocpp/station_handlers.h"
#include "ocpp/websocket_queue.h"
#include "ocpp/ws_fragments.h"

namespace {

constexpr size_t kLimit = 4096;

void handle_text(const std::string& text) {
  webSocketEnqueueRecv(text.data(), text.size());
  ocpp_session_state = OCPP_RUNNING;
  ocpp_session_state_seen = OCPP_RUNNING;
  ocpp_session_pass(0);
  for (int gun = 1; gun <= static_cast<int>(gun_channel_count()); ++gun) {
    while (!gun_channel(gun)->recv_queue.is_empty()) handle_single_gun_recv_message(gun);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wire_modules();
  // A Reset or a new central-system URL ends in a reboot, which must not end the run.
  StationHandlerSeams station = station_handler_seams();
  station.reboot = [] {};
  wire_station_handlers(station);
  ResetFlowTiming quick;
  quick.pause = quick.poll = std::chrono::milliseconds(1);
  quick.polls = 1;
  set_reset_flow_timing(quick);
  const uint32_t connectorIds[kMaxOcppGuns] = {1, 2};
  init_gun_channels(2, connectorIds, true);
  ocpp_session_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + 17 * static_cast<size_t>(data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  MessageAssembler assembler(kLimit);
  while (!rest.empty()) {
    size_t end = rest.find('\xff');
    std::string_view message = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t offset = 0;
    do {
      std::string_view part = message.substr(offset, piece);
      offset += part.size();
      bool final = offset >= message.size();
      if (assembler.append(part.data(), part.size(), final) == MessageAssembler::Result::Complete) {
        std::string text = assembler.take();
        if (!text.empty()) handle_text(text);
      }
    } while (offset < message.size());
  }
  // Whatever the session or the guns queued to send is dropped.
  websocket_queues_clear();
  for (int gun = 1; gun <= static_cast<int>(gun_channel_count()); ++gun) {
    gun_channel(gun)->send_queue.clear();
  }
  return 0;
}
