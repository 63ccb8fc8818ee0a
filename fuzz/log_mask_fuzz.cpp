// The masking of log text (card ids, secrets, the user and password of
// URLs) over any text the central system, the console or a URL may hold.
// No URL authority of the result still shows anything before its "@", and
// a masked URL masked again stays as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = mask_log_text(text);
  // Every "://" authority of the result holds no user or password.
  for (size_t at = masked.find("://"); at != std::string::npos; at = masked.find("://", at + 3)) {
    const size_t start = at + 3;
    const size_t end = masked.find_first_of("/?#\"' \t\r\n<>\\[]{},", start);
    const std::string_view authority =
        std::string_view(masked).substr(start, (end == std::string::npos ? masked.size() : end) - start);
    const size_t user = authority.rfind('@');
    if (user != std::string_view::npos && authority.substr(0, user) != kMaskedValue) std::abort();
  }
  const std::string url = url_for_log(text);
  if (url_for_log(url) != url) std::abort();
  return 0;
}
