/*
 * Streams each upload into a hidden temporary file beside its final path, then fsyncs and renames
 * it over that path, so the final path holds either the old file or the whole new one. The
 * BodyWriter fills the PendingFile before anything is committed. A failed body or commit returns
 * early, and the destructor then unlinks the temporary file. UploadSlots remembers the current
 * image path for each target under its mutex, and `take_for_upgrade` hands that path over or
 * clears it.
 */
#include "ui/web/web_uploads.h"

#include <civetweb.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/logger.h"

namespace web {
namespace {

constexpr const char* kDisplayDefaultName = "web_upgrade_display.bin";
constexpr const char* kBoardDefaultName = "web_upgrade_board.bin";
constexpr const char* kSignatureSuffix = ".sig";

// The message is pasted in unescaped; every caller here passes a fixed literal without quotes or
// backslashes.
HttpAnswer answer(int status, bool success, const char* message) {
  return {status, std::string("{\"success\":") + (success ? "true" : "false") + ",\"message\":\"" +
                      message + "\"}"};
}

bool keep_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// An image's detached signature: "<image name>.sig".
bool is_signature_name(const std::string& name) {
  // Must be longer than ".sig" itself, so a file named just ".sig" is treated as an image, not a
  // signature.
  return name.size() > std::strlen(kSignatureSuffix) && name.ends_with(kSignatureSuffix);
}

// Failures are ignored, for example when the image never had a signature.
void remove_with_signature(const std::string& path) {
  std::remove(path.c_str());
  std::remove((path + kSignatureSuffix).c_str());
}

// Only TooLarge becomes 413; Broken (cut short or unwritable) becomes 400.
HttpAnswer body_failure(BodyResult result) {
  return result == BodyResult::TooLarge ? answer(413, false, "upload too large")
                                        : answer(400, false, "upload incomplete");
}

}  // namespace

std::optional<std::string> read_query_variable(const char* query, const char* name,
                                               size_t bufferSize) {
  if (query == nullptr || name == nullptr || bufferSize == 0) return std::nullopt;
  std::vector<char> buffer(bufferSize, '\0');
  // mg_get_var URL-decodes into the zero-filled buffer.
  int length = mg_get_var(query, std::strlen(query), name, buffer.data(), buffer.size());
  // -1 missing, -2 too long for the buffer (which may then hold a part).
  if (length < 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(length));
}

std::string sanitize_upload_filename(std::string_view name, std::string_view defaultName,
                                     size_t size) {
  size_t cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  // An empty last part, as in "dir/", falls back to the default, which is then filtered like any
  // other name.
  if (last.empty()) last = defaultName;
  if (size == 0) return std::string(defaultName);
  std::string out;
  // Keeps at most size - 1 bytes; for example "C:\fw\my img.bin" becomes "my_img.bin".
  for (size_t i = 0; i < last.size() && out.size() + 1 < size; ++i) {
    unsigned char c = static_cast<unsigned char>(last[i]);
    out += keep_byte(c) ? static_cast<char>(c) : '_';
  }
  // "." and ".." would name the folder or its parent, not a file in it.
  if (out.empty() || out == "." || out == "..") out = defaultName;
  return out;
}

PendingFile::PendingFile(int fd, std::string temporary, std::string finalPath)
    : fd_(fd), temporary_(std::move(temporary)), finalPath_(std::move(finalPath)) {}

std::unique_ptr<PendingFile> PendingFile::create(const std::string& finalPath) {
  // The temporary file sits in the final folder so the rename stays on one filesystem; its leading
  // dot also keeps it out of the web root's served files.
  std::string pattern = (std::filesystem::path(finalPath).parent_path() / ".upload-XXXXXX").string();
  // mkostemp rewrites the XXXXXX in `pattern` in place, so `pattern` then holds the real temporary
  // name; the file starts with mode 0600.
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    LOGE("cannot create a temporary file beside %s: %s", finalPath.c_str(), std::strerror(errno));
    return nullptr;
  }
  return std::unique_ptr<PendingFile>(new PendingFile(fd, pattern, finalPath));
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  // Unless the rename happened, the temporary name is removed, including after a failed commit.
  if (!committed_) ::unlink(temporary_.c_str());
}

bool PendingFile::write(std::string_view chunk) {
  size_t done = 0;
  // Once a write fails, ok_ stays false, and every later write and commit fails without touching
  // the file.
  while (ok_ && done < chunk.size()) {
    ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a failure so the loop cannot spin forever.
    if (n <= 0) {
      LOGE("writing %s failed: %s", temporary_.c_str(), n < 0 ? std::strerror(errno) : "short write");
      ok_ = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  return ok_;
}

bool PendingFile::commit() {
  if (committed_ || fd_ < 0) return false;
  // The data reaches disk before the name points at it, and readers get mode 0644 in place of
  // mkstemp's 0600.
  ok_ = ok_ && fsync(fd_) == 0 && fchmod(fd_, 0644) == 0;
  ok_ = ::close(fd_) == 0 && ok_;
  // Cleared so the destructor does not close the descriptor again and a second commit returns
  // false.
  fd_ = -1;
  if (ok_ && std::rename(temporary_.c_str(), finalPath_.c_str()) == 0) {
    committed_ = true;
    return true;
  }
  LOGE("saving %s failed: %s", finalPath_.c_str(), std::strerror(errno));
  return false;
}

BodyWriter body_from(std::string_view body) {
  // Captures only the view, so the caller's bytes must outlive the writer.
  return [body](PendingFile& file) { return file.write(body) ? BodyResult::Complete : BodyResult::Broken; };
}

int save_http_body(const std::string& path, std::string_view body) {
  auto file = PendingFile::create(path);
  return file && file->write(body) && file->commit() ? 0 : -1;
}

HttpAnswer handle_web_upload(const std::string& webRoot, const std::optional<std::string>& filename,
                             const BodyWriter& body) {
  if (!filename || filename->empty()) return answer(400, false, "missing filename");
  // Any name containing ".html" passes; the name only gates the upload and never picks the path.
  if (filename->find(".html") == std::string::npos) {
    return answer(400, false, "only html file allowed");
  }
  auto file = PendingFile::create(webRoot + "/index.html");
  if (!file) return answer(500, false, "save web file failed");
  BodyResult result = body(*file);
  // Returning here destroys `file`, which unlinks the temporary file and leaves the current page
  // unchanged.
  if (result != BodyResult::Complete) return body_failure(result);
  if (!file->commit()) return answer(500, false, "save web file failed");
  LOGI("Web page file saved: %s", file->final_path().c_str());
  return answer(200, true, "web page updated");
}

UploadSlots::UploadSlots(std::string uploadRoot) : root_(std::move(uploadRoot)) {
  for (auto target : {UploadTarget::Display, UploadTarget::Board}) {
    std::error_code ec;
    // Errors are ignored; a missing folder shows up later when PendingFile::create fails, and mode
    // 0700 keeps the images private.
    std::filesystem::create_directories(folder(target), ec);
    ::chmod(folder(target).c_str(), 0700);
  }
  // Each slot starts at its default name whether or not that file exists.
  display_ = default_path(UploadTarget::Display);
  board_ = default_path(UploadTarget::Board);
}

std::string UploadSlots::folder(UploadTarget target) const {
  return root_ + (target == UploadTarget::Display ? "/display" : "/board");
}

std::string UploadSlots::default_path(UploadTarget target) const {
  return folder(target) + "/" +
         (target == UploadTarget::Display ? kDisplayDefaultName : kBoardDefaultName);
}

std::string UploadSlots::slot(UploadTarget target) const {
  std::lock_guard lock(mutex_);
  return target == UploadTarget::Display ? display_ : board_;
}

HttpAnswer UploadSlots::handle_upgrade_upload(const std::optional<std::string>& target,
                                              const std::optional<std::string>& filename,
                                              const BodyWriter& body) {
  if (!target || target->empty()) return answer(400, false, "missing target");
  UploadTarget which;
  if (*target == "display") {
    which = UploadTarget::Display;
  } else if (*target == "board") {
    which = UploadTarget::Board;
  } else {
    return answer(400, false, "invalid target");
  }
  std::string name = sanitize_upload_filename(
      filename.value_or(""),
      which == UploadTarget::Display ? kDisplayDefaultName : kBoardDefaultName);
  std::string path = folder(which) + "/" + name;

  auto file = PendingFile::create(path);
  if (!file) return answer(500, false, "save upload failed");
  // The body streams before the lock is taken, so a slow upload does not block the other target or
  // take_for_upgrade.
  BodyResult result = body(*file);
  if (result != BodyResult::Complete) return body_failure(result);
  std::lock_guard lock(mutex_);
  // A signature is committed under the lock but never changes the slot.
  if (is_signature_name(name)) {
    if (!file->commit()) return answer(500, false, "save upload failed");
    LOGI("Upload saved: target=%s signature=%s", target->c_str(), name.c_str());
    return answer(200, true, "signature saved");
  }
  std::string& slot = which == UploadTarget::Display ? display_ : board_;
  if (!file->commit()) return answer(500, false, "save upload failed");
  // With the same name, the rename has already replaced the old image, and its signature stays in
  // place.
  if (slot != path) remove_with_signature(slot);
  slot = path;
  LOGI("Upload saved: target=%s file=%s", target->c_str(), name.c_str());
  return answer(200, true, "upload saved");
}

std::string UploadSlots::take_for_upgrade(UploadTarget target, bool uploaded) {
  std::lock_guard lock(mutex_);
  std::string& slot = target == UploadTarget::Display ? display_ : board_;
  if (uploaded) return slot;
  // Missing files are tolerated; the slot falls back to its default name.
  remove_with_signature(slot);
  slot = default_path(target);
  return "";
}

}  // namespace web
