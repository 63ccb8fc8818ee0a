// The web console's server on CivetWeb: the page and its two pictures,
// the two upload routes, the WebSocket "/websocket" and static files from
// a web-root folder that holds only public files.
//
// Threads: CivetWeb's own (a listener and a few connection workers; an
// open WebSocket holds one worker), `web_event_loop`, which closes every
// console WebSocket once none has spoken for 300 s (it sleeps while no
// WebSocket is open), and `web_message_worker`, which handles the queued
// console messages one at a time (web_console.h).
//
// Routes are matched on the whole path, exact case, in this order,
// whatever the method: "/websocket" (426 without an upgrade),
// "/api/web-upload", "/api/upgrade-upload", "/logo.915ef5d3.png",
// "/drawer_img.76ecb2db.jpg", "/" and "/index.html"; any other path is a
// file of the web root (GET and HEAD only, no listing, no scripts, no
// dot-files). The upload routes need "Authorization: Bearer <token>" of a
// console log-in; the WebSocket upgrade is refused when its Origin names
// another host than its Host header. A console message that is not UTF-8
// (every byte checked, also those beyond the kept 2047) is never handled:
// it is answered {"type":"parse_error","success":false,"message":"invalid
// utf-8"}, in order with the other answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ui/web/web_neighbours.h"

namespace web {

inline constexpr uint64_t kWebIdleCloseMs = 300000;
inline constexpr uint32_t kWebQueueLength = 64;
inline constexpr size_t kWebMessageKept = 2047;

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

// The port listened on, or 0 when not running.
int web_server_port();
