// The station's one WebSocket connection to the central system
// ("ocpp1.6" over libwebsockets), kept by ocpp_client_thread.
//
// libwebsockets is used only on that thread: it runs every library
// callback, writes the texts of the send queue (one frame per write event)
// and puts every received message, its fragments joined, on the receive
// queue. Other threads only queue texts (websocket_queue.h); the queue's
// wake-up interrupts the service loop, which then asks for a write event.
// The thread keeps one libwebsockets context from its first round to its
// end (the TLS library set up once), each attempt a new connection in it;
// only a "wss://" URL sets up client TLS and reads the CA bundle
// (client_tls.h).
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

// The CA bundle that "wss://" peers are verified against.
inline constexpr const char* kOcppCaBundlePath = "/etc/ssl/certs/ca-certificates.crt";

// The waits of the connection thread. The station uses the defaults.
struct OcppClientTimings {
  uint32_t pollMs = 1000;         // between checks of the network
  uint32_t attemptMs = 5000;      // one connection attempt
  uint32_t retryMs = 5000;        // between attempts of a round
  uint32_t roundPauseMs = 10000;  // after a round or a connection
  // The longest wait in poll between two checks of the network mode and
  // the default route; texts to send, received data and a stop end it at
  // once, so an idle connection wakes once a second.
  uint32_t serviceMs = 1000;
  // Rounds of attempts that keep failing are logged in full once; after
  // that one reminder at most this often, until a connection is made.
  uint32_t failureReminderMs = 60000;
};

// The thread's argument: null for the station, or these options (tests).
struct OcppClientOptions {
  OcppClientTimings timings;
};

// The connection thread: the WebSocket connection for the life of the task.
void ocpp_client_thread(void* argument);

// The libwebsockets callback of the "ocpp1.6" protocol. It runs on the
// connection thread only (checked in debug builds). A message over
// kOcppMaxMessageSize closes the connection with 1009, a binary message
// with 1003, a text that is not UTF-8 with 1007, each from the next write
// event (never from inside a receive event); a failed write closes it at
// once. Each connection established takes the next number
// (websocket_connection_begins). What a connection leaves unsent, a text
// cut off by its end included, is dropped with it: nothing of one
// connection is written on the next (websocket_queue.h). While the receive queue is full, reading
// pauses (flow control): what the peer sends waits in the socket, nothing
// is dropped.
int callback_ocpp(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

// True on the connection thread while it runs (the only thread that may
// call into libwebsockets).
bool on_ocpp_service_thread();
