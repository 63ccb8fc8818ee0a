// Names of the file transfers: where downloads land, what a URL's file
// name is, which URLs name a firmware pack, and FTP URLs with their
// credentials percent-encoded. Pure functions of their text; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// The URL without its query ("?...") and fragment ("#...").
std::string_view url_without_query(std::string_view url);

// The text after the last '/' of the URL without its query and fragment
// (the whole text when it has no '/'); "" when it ends in '/'.
std::string_view url_last_segment(std::string_view url);

// True for a file name that would name something outside its folder or
// no plain file: ".", "..", a '/' or '\' (also percent-encoded), a NUL or
// another control character (also percent-encoded), or a name that reads
// "." or ".." once percent-decoded.
bool name_would_climb(std::string_view name);

// The URL's file name: its last segment, when that is not empty, at most
// kUrlNameMax characters and does not climb; none otherwise.
std::optional<std::string> url_file_name(std::string_view url);

// The file name of a path or URL, or kDefaultFileName when it names none
// (no '/', a '/' at the end, a name that would climb).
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

// True for "ftp://" and "ftps://" URLs (the schemes read as FTP).
bool is_ftp_url(std::string_view url);

// An FTP URL with the user and password before its last '@' percent-encoded
// (a password may hold '@', the user no ':'); "%XX" escapes already there
// are kept. Any other URL, and one without '@' or without ':' in its user
// information, comes back unchanged.
std::string encode_ftp_url(std::string_view url);

// Where the detached signature of the file at the URL lies: ".sig" added
// to the URL's path, before its query and fragment.
std::string signature_url(std::string_view url);
