// The web console's server on CivetWeb: the page and its two pictures,
// the two upload routes, the WebSocket "/websocket" and static files from
// a web-root folder that holds only public files.
//
// Threads: CivetWeb's own (a listener and kWebWorkerThreads connection
// workers; an open WebSocket holds one worker), `web_event_loop`, which
// applies the connection rules once a second while a WebSocket is open
// (ws_registry.h: a log-in window, an idle time, caps per client address
// and in all; it sleeps while none is open), and `web_message_worker`,
// which handles the queued console messages one at a time (web_console.h).
//
// So that no client can lock the console out: at most kWebSocketCap
// WebSockets hold a worker (kWebSocketCapPerAddress from one address),
// the rest of the workers serve requests, and a request whose head (or
// any read of its body) takes longer than kWebRequestTimeoutMs is
// dropped; connections are not kept alive between requests.
//
// Routes are matched on the normalised path (decoded, "." and ".." steps
// resolved, "//" folded), exact case, in this order, whatever the method:
// "/websocket" (426 without an upgrade), "/api/web-upload",
// "/api/upgrade-upload", "/logo.915ef5d3.png", "/drawer_img.76ecb2db.jpg",
// "/" and "/index.html"; any other path is a file of the web root (GET and
// HEAD only, no listing, no scripts, no dot-files). The upload routes need
// "Authorization: Bearer <token>" of an administrator's log-in. The
// WebSocket upgrade and the uploads take only a Host that names the
// station (its address, loopback, or a name of the WebHostNames setting)
// and an Origin, when there is one, equal to it.
//
// A console message is read whole up to kWebMessageMax bytes; a longer one
// is answered {"type":"parse_error","success":false,"message":"message
// too long"}, and one over the request limit closes the connection. A
// message that is not UTF-8 (every byte checked) is never handled: it is
// answered {"type":"parse_error","success":false,"message":"invalid
// utf-8"}, in order with the other answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ui/web/web_neighbours.h"

namespace web {

inline constexpr int kWebWorkerThreads = 40;           // 8 WebSockets + 32 for requests
inline constexpr size_t kWebSocketCap = 8;
inline constexpr size_t kWebSocketCapPerAddress = 4;
inline constexpr uint64_t kWebLoginWindowMs = 30000;   // a WebSocket shows a log-in within this
inline constexpr uint64_t kWebIdleCloseMs = 300000;    // a WebSocket silent this long closes
inline constexpr int kWebRequestTimeoutMs = 5000;      // a request head, or one read of a body
inline constexpr uint32_t kWebQueueLength = 64;
inline constexpr size_t kWebMessageMax = 64 * 1024;

struct WebServerOptions {
  std::string listen = "0.0.0.0:8080";  // "ADDRESS:PORT"; port 0 picks a free one
  std::string webRoot;                  // host path of the public files
  std::string uploadRoot;               // host path of the private upload folders
  std::string usersDb;                  // platform path of web_users.db
  std::string ordersDb;                 // host paths of Orders.db and error_record.db
  std::string faultsDb;
  std::function<uint64_t()> clockMs;    // monotonic ms (empty: steady clock)
  WebNeighbours neighbours;
};

}  // namespace web

// Starts the server and its two threads. 0 started, 1 failed (logged; the
// station runs on without a console).
int web_server_start(web::WebServerOptions options);

// Stops the threads and the server and closes every connection; nothing
// when it is not running.
void web_server_stop();

// The factory settings restored and saved as the console's
// "restore_factory_defaults" does (an edit the console holds open is
// dropped): 0, or -1 with the settings as they were. Any thread.
int web_factory_defaults_restore();

// The port listened on, or 0 when not running.
int web_server_port();
