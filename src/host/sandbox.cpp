/*
 * Maps absolute platform paths to the paths that are actually opened: under a sandbox root in the
 * host build, unchanged otherwise. init_sandbox_root checks the root given by the environment and
 * stores it through set_sandbox_root. platform_path and inside_sandbox read the root back as a
 * copy through sandbox_root, so neither holds the lock while it works. Both run paths through the
 * same lexical normalise, which resolves "." and ".." without touching the file system.
 */
#include "host/sandbox.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace host {
namespace {

// Guards g_root, which is written and read only through set_sandbox_root and sandbox_root.
std::mutex g_rootMutex;
// Empty until a root is set; while it is empty, the host build maps every path to "".
std::string g_root;

// Lexically normalises an absolute path; false when ".." climbs above "/".
bool normalise(std::string_view path, std::string& out) {
  // Relative and empty paths are refused before any splitting.
  if (path.empty() || path.front() != '/') return false;
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part == "..") {
      // A ".." with nothing left to pop climbs above "/": for example, "/a/../.." fails at the
      // second "..".
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      // Empty parts from "//" or a trailing "/" are dropped, as are "." parts.
      parts.push_back(part);
    }
    // After the last part this sets pos to size + 1, which ends the loop.
    pos = next + 1;
  }
  out.clear();
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  // Every part cancelled, as in "/a/..", leaves "/" rather than an empty string.
  if (out.empty()) out = "/";
  return true;
}

}  // namespace

bool init_sandbox_root() {
#ifdef STATION_HOST_BUILD
  const char* root = std::getenv(kRootVariable);
  struct stat st {};
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr,
                 "station: %s is not set; the host build runs only inside a sandbox "
                 "(start build/station-sim --root DIR and set %s=DIR)\n",
                 kRootVariable, kRootVariable);
    return false;
  }
  // stat follows links, so a link to a folder is accepted as the root.
  if (root[0] != '/' || stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "station: %s=%s is not an absolute path to a folder\n", kRootVariable,
                 root);
    return false;
  }
  set_sandbox_root(root);
#endif
  return true;
}

void set_sandbox_root(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard lock(g_rootMutex);
  g_root = std::move(root);
}

std::string sandbox_root() {
  std::lock_guard lock(g_rootMutex);
  return g_root;
}

std::string platform_path(std::string_view path) {
  std::string normal;
  if (!normalise(path, normal)) return {};
#ifdef STATION_HOST_BUILD
  std::string root = sandbox_root();
  if (root.empty()) return {};
  // With root "/tmp/r", "/dev/x" maps to "/tmp/r/dev/x", and "/" maps to "/tmp/r" itself.
  return normal == "/" ? root : root + normal;
#else
  return normal;
#endif
}

bool inside_sandbox(std::string_view hostPath) {
#ifdef STATION_HOST_BUILD
  std::string root = sandbox_root();
  std::string normal;
  if (root.empty() || !normalise(hostPath, normal)) return false;
  // The added "/" means that root "/tmp/r" does not take in "/tmp/rx".
  return normal == root || normal.starts_with(root + "/");
#else
  (void)hostPath;
  return true;
#endif
}

}  // namespace host
