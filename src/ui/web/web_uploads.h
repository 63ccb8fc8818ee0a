// The console's two upload endpoints without the HTTP around them: the
// console page file and the upgrade images for the display and the board.
//
// Every file is written whole under a temporary name in its final folder
// and then renamed, so a failed or cut upload never leaves a half file and
// never costs the earlier one. Upgrade images go to one private folder per
// target ("<upload root>/display", "<upload root>/board"), so an image for
// one device can never be taken for the other's. The body is streamed to
// the file, never held whole in memory.
//
// UploadSlots is shared by the web server's connection threads (uploads)
// and the message worker (start_uploaded_upgrade); one mutex covers each
// write, remove and slot change.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// Largest request the server takes, head and body together.
inline constexpr size_t kMaxRequestBytes = 3145728;
// Query buffers: a filename of 4096 characters or more, or a target of 16
// or more, counts as missing.
inline constexpr size_t kFilenameBufferSize = 4096;
inline constexpr size_t kTargetBufferSize = 16;

enum class UploadTarget { Display, Board };

// An HTTP answer with a JSON body.
struct HttpAnswer {
  int status = 200;
  std::string body;
};

// The URL-decoded query variable `name` when it is present and fits in a
// buffer of `bufferSize` bytes; none when it is missing or too long.
std::optional<std::string> read_query_variable(const char* query, const char* name,
                                               size_t bufferSize);

// The part of `name` behind its last "/" or "\\", cut to size - 1 bytes,
// with every byte other than an ASCII letter, digit, ".", "_" or "-"
// written as "_"; `defaultName` when that part is empty, "." or "..".
std::string sanitize_upload_filename(std::string_view name, std::string_view defaultName,
                                     size_t size = kFilenameBufferSize);

// A file being written under a temporary name in its final folder. It
// replaces the final path only on commit; otherwise the temporary file is
// removed with the object.
class PendingFile {
 public:
  // Creates the temporary file beside finalPath; none when it cannot.
  static std::unique_ptr<PendingFile> create(const std::string& finalPath);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  bool write(std::string_view chunk);
  // Flushes, closes and renames onto the final path. False leaves the
  // final path as it was.
  bool commit();
  const std::string& final_path() const { return finalPath_; }

 private:
  PendingFile(int fd, std::string temporary, std::string finalPath);
  int fd_;
  std::string temporary_;
  std::string finalPath_;
  bool ok_ = true;
  bool committed_ = false;
};

// How an upload body reached its end.
enum class BodyResult { Complete, TooLarge, Broken };

// Streams a request body into the file: Complete, TooLarge when it passes
// the size bound, Broken when it ends early or cannot be written.
using BodyWriter = std::function<BodyResult(PendingFile& file)>;

// A BodyWriter for a body already in memory.
BodyWriter body_from(std::string_view body);

// Writes body to path through a temporary file in the same folder and a
// rename. 0, or -1 with nothing changed at path.
int save_http_body(const std::string& path, std::string_view body);

// "/api/web-upload": the page file goes to "<webRoot>/index.html".
HttpAnswer handle_web_upload(const std::string& webRoot, const std::optional<std::string>& filename,
                             const BodyWriter& body);

class UploadSlots {
 public:
  // Creates the two target folders under uploadRoot (a host path).
  explicit UploadSlots(std::string uploadRoot);

  // "/api/upgrade-upload": saves the image for the target and makes it the
  // slot's file; the slot's earlier file (and its signature) is removed
  // once the new one is in place. A name ending in ".sig" is an image's
  // detached signature ("<image name>.sig"): it is saved beside the images
  // and leaves the slot as it is ("signature saved").
  HttpAnswer handle_upgrade_upload(const std::optional<std::string>& target,
                                   const std::optional<std::string>& filename, const BodyWriter& body);

  // For start_uploaded_upgrade: when `uploaded`, the slot's path; otherwise
  // the slot's file and its signature are removed, the slot goes back to
  // its default path and the answer is "".
  std::string take_for_upgrade(UploadTarget target, bool uploaded);

  std::string slot(UploadTarget target) const;
  std::string default_path(UploadTarget target) const;
  std::string folder(UploadTarget target) const;

 private:
  std::string root_;
  mutable std::mutex mutex_;
  std::string display_;
  std::string board_;
};

}  // namespace web
