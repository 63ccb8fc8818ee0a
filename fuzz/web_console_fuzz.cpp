// Fuzz target: the console's message handler (with the settings edit), and
// the upload routes' file name and query parsing.
//
// The first byte picks the entry: 0-127 a console message (with "$TOKEN"
// replaced by a logged-in administrator's token, so the handlers behind
// the log-in are reached), 128-191 an upload file name, 192-255 an upload
// query string.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "host/sandbox.h"
#include "ocpp/config_keys.h"
#include "ui/web/web_console.h"
#include "ui/web/web_uploads.h"

namespace {

struct Harness {
  std::string root;
  std::unique_ptr<web::UploadSlots> uploads;
  std::unique_ptr<web::WebAuth> auth;
  std::unique_ptr<web::ConfigEdit> edit;
  std::unique_ptr<web::WebConsole> console;
  std::string token;
};

Harness& harness() {
  static Harness* instance = [] {
    auto* h = new Harness;
    char pattern[] = "/tmp/web-console-fuzz-XXXXXX";
    h->root = mkdtemp(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(harness().root, ec);
    });
    host::set_sandbox_root(h->root);
    mkdir((h->root + "/var").c_str(), 0700);
    mkdir((h->root + "/var/ocpp_data").c_str(), 0700);
    h->uploads = std::make_unique<web::UploadSlots>(h->root + "/upload");
    h->auth = std::make_unique<web::WebAuth>(WebUserStore("/var/ocpp_data/web_users.db"));
    // Settings are saved to a Storage.db of the fuzzer's own; the clock is never set.
    h->edit = std::make_unique<web::ConfigEdit>(
        web::EditServices{[](std::time_t) { return 0; }, [] { return 0; }});
    wire_config_keys({.phase_rotation_valid = [](const char*) { return true; }});
    web::WebConsoleSetup setup;
    setup.send = [](web::ConnectionId, const std::string&) {};
    setup.uploads = h->uploads.get();
    setup.auth = h->auth.get();
    setup.edit = h->edit.get();
    setup.ordersDb = h->root + "/Orders.db";
    setup.faultsDb = h->root + "/error_record.db";
    setup.neighbours.reboot = [] {};
    h->console = std::make_unique<web::WebConsole>(setup);
    h->token = h->auth->login("admin", "wodge572", "fuzz").token;
    return h;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Harness& h = harness();
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] < 128) {
    // A "logout" or password change from an earlier input may have ended the session.
    if (!h.auth->session(h.token)) h.token = h.auth->login("admin", "wodge572", "fuzz").token;
    for (size_t at = input.find("$TOKEN"); at != std::string::npos; at = input.find("$TOKEN", at)) {
      input.replace(at, 6, h.token);
      at += h.token.size();
    }
    h.console->handle_frontend_message(web::ConsoleClient{1, "fuzz"}, input);
    web::redact_secrets(input);
  } else if (data[0] < 192) {
    std::string name = web::sanitize_upload_filename(input, "web_upgrade_board.bin");
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.size() >= web::kFilenameBufferSize) {
      abort();
    }
  } else {
    web::read_query_variable(input.c_str(), "filename", web::kFilenameBufferSize);
    web::read_query_variable(input.c_str(), "target", web::kTargetBufferSize);
  }
  return 0;
}
