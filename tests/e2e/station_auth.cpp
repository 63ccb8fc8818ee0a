// Reads and seeds a sandbox's authorization stores through the station's
// own stores (end-to-end tests):
//   station-auth --root DIR list                        the local list: its version, then
//                                                       every entry, one JSON object a line
//   station-auth --root DIR cache-put IDTAG STATUS [EXPIRY]   one cache entry
//   station-auth --root DIR cache-count                 the number of cache entries
//   station-auth --root DIR cache                       every cache entry, one JSON object a line
//   station-auth --root DIR list-put VERSION IDTAG STATUS [EXPIRY]   one local-list entry
//                                                       added (the list then has VERSION)
//   station-auth --root DIR bind IDTAG                  one card bound at the station
//   station-auth --root DIR hold                        holds user_tags.db locked for writing
//                                                       until SIGTERM ("held" once it is)
// Exit status 0, or 1 with the reason on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "host/sandbox.h"
#include "json_text.h"
#include "store_hold.h"
#include "storage/auth_cache_store.h"
#include "storage/bound_card_store.h"
#include "storage/local_list_store.h"

namespace {

std::string json_or_null(const std::optional<std::string>& text) {
  return text ? json_text(*text) : "null";
}

int list() {
  std::printf("{\"listVersion\":%d}\n", station_local_list().version());
  for (const AuthEntry& entry : station_local_list().entries()) {
    std::printf("{\"idTag\":%s,\"status\":%s,\"expiryDate\":%s,\"parentIdTag\":%s}\n",
                json_text(entry.idTag).c_str(), json_text(entry.status).c_str(),
                json_or_null(entry.expiryDate).c_str(), json_or_null(entry.parentIdTag).c_str());
  }
  return 0;
}

int cache() {
  for (const CachedAuth& cached : station_auth_cache().entries()) {
    std::printf("{\"idTag\":%s,\"status\":%s,\"expiryDate\":%s,\"parentIdTag\":%s,\"cachedAt\":%s}\n",
                json_text(cached.entry.idTag).c_str(), json_text(cached.entry.status).c_str(),
                json_or_null(cached.entry.expiryDate).c_str(), json_or_null(cached.entry.parentIdTag).c_str(),
                json_text(cached.cachedAt).c_str());
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: station-auth --root DIR list\n"
               "       station-auth --root DIR cache-put IDTAG STATUS [EXPIRY]\n"
               "       station-auth --root DIR cache-count\n"
               "       station-auth --root DIR cache\n"
               "       station-auth --root DIR list-put VERSION IDTAG STATUS [EXPIRY]\n"
               "       station-auth --root DIR bind IDTAG\n"
               "       station-auth --root DIR hold\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "--root") != 0) return usage();
  host::set_sandbox_root(argv[2]);
  const std::string_view command = argv[3];
  if (command == "list") return list();
  if (command == "hold") return hold_store(host::platform_path(kUserTagsDbPath));
  if (command == "cache") return cache();
  if (command == "cache-count") {
    const int count = station_auth_cache().count();
    if (count < 0) {
      std::fprintf(stderr, "the cache cannot be read\n");
      return 1;
    }
    std::printf("%d\n", count);
    return 0;
  }
  if (command == "cache-put" && (argc == 6 || argc == 7)) {
    std::optional<std::string> expiry;
    if (argc == 7) expiry = argv[6];
    if (!station_auth_cache().put(argv[4], argv[5], std::nullopt, expiry)) {
      std::fprintf(stderr, "cache entry not stored\n");
      return 1;
    }
    return 0;
  }
  if (command == "list-put" && (argc == 7 || argc == 8)) {
    AuthEntry info{argv[5], argv[6], std::nullopt, std::nullopt};
    if (argc == 8) info.expiryDate = argv[7];
    if (!station_local_list().apply_differential(std::atoi(argv[4]), {{argv[5], info}})) {
      std::fprintf(stderr, "local-list entry not stored\n");
      return 1;
    }
    return 0;
  }
  if (command == "bind" && argc == 5) {
    if (!station_bound_cards().add(argv[4])) {
      std::fprintf(stderr, "card not bound\n");
      return 1;
    }
    return 0;
  }
  return usage();
}
