// A file-transfer location (the URL of an UpdateFirmware, a GetDiagnostics
// or a display image) taken apart by libcurl's URL API, the one reader of
// such URLs: scheme, user, password, host, port and path come from the
// parser, and a transfer hands libcurl the parsed URL itself
// (CURLOPT_CURLU), so credentials go only to the host the location names.
//
// Before the parser, the user information of the authority (the text
// between "://" and the first "/", "?" or "#", up to its last "@") has its
// characters that a URL must escape percent-encoded ("%XX" escapes there
// are kept): central systems write passwords holding "@" unescaped. An "@"
// after the authority is part of the path.
//
// Any thread; a value is used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class TransferLocation {
 public:
  // None when libcurl cannot take the text apart, its scheme is not
  // "http", "https", "ftp" or "ftps" (any case), or it names no host (a
  // host of other characters than letters, digits, "-", "." and "_", or
  // an IPv6 address in brackets).
  static std::optional<TransferLocation> parse(std::string_view text);

  TransferLocation(const TransferLocation& other);
  TransferLocation& operator=(const TransferLocation& other);
  TransferLocation(TransferLocation&&) noexcept = default;
  TransferLocation& operator=(TransferLocation&&) noexcept = default;
  ~TransferLocation() = default;

  const std::string& scheme() const { return scheme_; }  // lower case
  bool is_ftp() const { return scheme_ == "ftp" || scheme_ == "ftps"; }
  const std::string& host() const { return host_; }
  // The path as written (escapes kept, dot segments removed), "/" at least.
  std::string path() const;
  // The last segment of the path ("" when it ends in "/").
  std::string last_segment() const;
  bool has_credentials() const;

  // The same location with another path, given escaped as a URL holds it.
  std::optional<TransferLocation> with_path(std::string_view path) const;

  // The whole URL, credentials included: for libcurl only.
  std::string url() const;
  // The URL without user and password, for log lines.
  std::string for_log() const;
  // What CURLOPT_CURLU takes; libcurl reads it, this value keeps it.
  CURLU* handle() const { return url_.get(); }

 private:
  struct Free {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  TransferLocation() = default;
  std::unique_ptr<CURLU, Free> url_;
  std::string scheme_;
  std::string host_;
};

// The text with the user information of its authority percent-encoded, as
// parse does before the parser reads it.
std::string escape_location_user_info(std::string_view text);
