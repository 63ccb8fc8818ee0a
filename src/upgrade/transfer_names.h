// Names of the file transfers: where downloads land, what a location's
// file name is and which locations name a firmware pack. A location is
// read by libcurl's URL API (net/transfer_location.h). Pure functions of
// their text; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/transfer_location.h"

// Platform paths of the transfers.
inline constexpr const char* kDownloadFolder = "/var/Download";
inline constexpr const char* kStagedImagePath = "/var/Download/app";
inline constexpr const char* kDisplayImagePath = "/var/Download/app_disp";
inline constexpr const char* kOcppPackBase = "/var/Download/ocpp_pack";
inline constexpr const char* kUploadFolder = "/var/Upload_log";

// The longest file name a URL may give.
inline constexpr size_t kUrlNameMax = 1023;
// What get_file_name gives when the text names no file.
inline constexpr const char* kDefaultFileName = "downloaded_file";

// True for a file name that would name something outside its folder or
// no plain file: ".", "..", a '/' or '\' (also percent-encoded), a NUL or
// another control character (also percent-encoded), or a name that reads
// "." or ".." once percent-decoded.
bool name_would_climb(std::string_view name);

// The location's file name: the last segment of its path (query and
// fragment are no part of it), when that is not empty, at most
// kUrlNameMax characters and does not climb; none otherwise, and for a
// text that is no location.
std::optional<std::string> url_file_name(std::string_view url);

// The file name of a location (a text holding "://"), or of a path (the
// text after its last '/'); kDefaultFileName when it names none (no
// location, no '/', a '/' at the end, a name that would climb).
std::string get_file_name(std::string_view path);

// True when the texts are equal, ASCII letters compared without case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// True when the name's suffix from its last dot is an archive suffix
// (".zip", ".tar", ".gz", ".tgz", ".bz2", ".xz", any case).
bool is_archive_file(std::string_view name);
// True when the name begins with "PACK" (any case).
bool is_pack_name(std::string_view name);
// True when the URL's file name is a pack name with an archive suffix.
bool is_ocpp_pack_url(std::string_view url);
// Where a downloaded pack goes: kOcppPackBase followed by the archive
// suffix of the URL's name (".tar.gz" gives ".gz"), or kOcppPackBase
// alone when the URL names no pack.
std::string build_ocpp_pack_path(std::string_view url);

// Every byte other than A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string url_encode(std::string_view text);

// Where the detached signature of the file at the location lies: ".sig"
// added to its path (query and fragment kept); none when that makes no
// location.
std::optional<TransferLocation> signature_location(const TransferLocation& location);
