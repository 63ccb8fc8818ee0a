// Where the station's platform paths live.
//
// The target build uses every absolute path as it is. The host build puts
// each one under a sandbox root taken from the environment variable
// STATION_ROOT, so nothing outside that folder is ever touched.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Name of the environment variable that gives the sandbox root.
inline constexpr const char* kRootVariable = "STATION_ROOT";

// Host build: reads STATION_ROOT once. Returns false and prints one clear
// line on standard error when it is missing, empty or not a folder.
// Target build: always true.
bool init_sandbox_root();

// Sets the root directly (tests; each test uses its own folder).
void set_sandbox_root(std::string root);

// The sandbox root ("" in the target build).
std::string sandbox_root();

// Maps an absolute platform path ("/sys/class/gpio/export") to the path
// to open. In the host build the result lies under the root; a path that
// is relative, or whose ".." would leave the root, maps to "" so that
// opening it fails.
std::string platform_path(std::string_view path);

// True when the text is a host path that lies inside the sandbox root
// (always true in the target build).
bool inside_sandbox(std::string_view hostPath);

}  // namespace host
