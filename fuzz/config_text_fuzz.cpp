// The parsers of configuration texts, which reach the station from the
// central system (ChangeConfiguration, BootNotification answers, expiry
// dates), the web console and Storage.db: measurand lists, the central
// system's URL, connector ids, time texts, configuration key values.
//
// Input: byte 0 chooses the parser, the rest is the text (cut at its first
// NUL, as the station's texts are).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/decimal_id.h"
#include "core/iso8601_time.h"
#include "ocpp/config_values.h"
#include "ocpp/measurand.h"
#include "ocpp/server_url.h"
#include "ocpp/time_text.h"
#include "storage/sqlite_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  switch (choice % 10) {
    case 0: {
      MeasurandMask mask = 0;
      parse_measurand_list(text.c_str(), &mask);
      break;
    }
    case 1: {
      char destination[512];
      copy_measurand_list_if_valid(text.c_str(), destination, 1 + choice / 8, 1 + choice / 8);
      copy_measurand_list_if_valid(text.c_str(), destination, sizeof destination, kMeasurandCount + 1);
      std::string trimmed = text;
      trim_in_place(trimmed.data());
      count_csv_items(text.c_str());
      break;
    }
    case 2: {
      ServerAddress address;
      parse_server_url(text.c_str(), &address);
      build_server_url(text, text, 1 + static_cast<size_t>(choice) * 2);
      break;
    }
    case 3:
      parse_decimal_id(text.c_str());
      break;
    case 4:
      iso8601_time_passed(text.c_str(), static_cast<int64_t>(choice) << 24);
      break;
    case 5: {
      parse_iso8601_time(text.c_str());
      isExpired(text.c_str());
      break;
    }
    case 6:
      parse_iso8601_time(std::string_view(text));
      break;
    case 8:
      parse_int_config(text);
      parse_bool_config(text);
      validate_measurand_list(text, choice / 10, choice & 1);
      break;
    case 9:
      copy_upper_no_spaces(unescape_html_entities(utf8_prefix(text, choice)));
      url_for_log(text);
      break;
    default:
      is_time_expired_after(text.c_str(), static_cast<int64_t>(choice) * 1000);
      is_time_reached(text.c_str());
      break;
  }
  return 0;
}
