// Sets configuration fields by name in a sandbox's Storage.db, through the
// station's own configuration store:
//   station-config --root DIR Name=Value [Name=Value ...]
// Names are the column names of STORAGE_File_Url_Table and
// OCPP_Configuration (OcppURL, ChargeId, NetType, NumberOfConnectors, ...).
// The file is created with the defaults when it does not exist yet.
// Exit status 0, or 1 with the reason on standard error.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/sandbox.h"
#include "storage/config_columns.h"
#include "storage/configuration.h"

namespace {

// Searches storage_schema_columns first, then OcppConfigurationColumns, and the first match wins.
// Columns without a field accessor are skipped, so their names are reported as having no such
// field.
const ConfigColumn* find_column(std::string_view name) {
  for (std::span<const ConfigColumn> list : {storage_schema_columns, OcppConfigurationColumns}) {
    for (const ConfigColumn& column : list) {
      if (column.field != nullptr && name == column.name) return &column;
    }
  }
  return nullptr;
}

bool parse_number(std::string_view text, uint64_t max, uint64_t& value) {
  // The whole text must be digits: from_chars on an unsigned type takes no sign, and trailing
  // characters such as "12a" fail the end check.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= max;
}

// Writes one value into the field; false with the reason printed.
bool set_field(ConfigRecords& records, const ConfigColumn& column, std::string_view value) {
  // The column's accessor locates the field within the loaded records; a null data pointer means
  // this column has no stored field.
  FieldRef field = column.field(view_of(records));
  if (field.data == nullptr) {
    std::fprintf(stderr, "%s: not stored\n", column.name);
    return false;
  }
  if (field.kind == FieldKind::Text) {
    // The size includes the terminating NUL: a 16-byte field takes at most 15 characters.
    if (value.size() >= field.size) {
      std::fprintf(stderr, "%s: at most %zu characters\n", column.name, field.size - 1);
      return false;
    }
    // The whole field is zeroed first, so no tail of a longer old value remains.
    std::memset(field.data, 0, field.size);
    std::memcpy(field.data, value.data(), value.size());
    return true;
  }
  // A Bool accepts 0 or 1. Other fields take the largest value their bytes hold: 2 bytes give
  // 65535, and 4 bytes give 4294967295.
  uint64_t max = field.kind == FieldKind::Bool ? 1 : (uint64_t{1} << (8 * field.size)) - 1;
  uint64_t number = 0;
  if (!parse_number(value, max, number)) {
    std::fprintf(stderr, "%s: a number from 0 to %llu\n", column.name,
                 static_cast<unsigned long long>(max));
    return false;
  }
  // Any size other than 1 or 2 is written as 32 bits.
  switch (field.size) {
    case 1: *static_cast<uint8_t*>(field.data) = static_cast<uint8_t>(number); break;
    case 2: *static_cast<uint16_t*>(field.data) = static_cast<uint16_t>(number); break;
    default: *static_cast<uint32_t*>(field.data) = static_cast<uint32_t>(number); break;
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: station-config --root DIR Name=Value [Name=Value ...]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "--root") != 0) return usage();
  host::set_sandbox_root(argv[2]);
  // Every argument is split and its column found before the configuration is loaded, so an unknown
  // name or a missing '=' exits before Storage.db is opened.
  std::vector<std::pair<const ConfigColumn*, std::string_view>> changes;
  for (int i = 3; i < argc; ++i) {
    std::string_view arg(argv[i]);
    // Only the first '=' splits, so a value may itself contain '='.
    size_t equals = arg.find('=');
    if (equals == std::string_view::npos) return usage();
    const ConfigColumn* column = find_column(arg.substr(0, equals));
    if (column == nullptr) {
      std::fprintf(stderr, "%.*s: no such configuration field\n", static_cast<int>(equals), argv[i]);
      return 1;
    }
    changes.emplace_back(column, arg.substr(equals + 1));
  }
  if (load_configuration_at_power_on() != 0) {
    std::fprintf(stderr, "cannot open or prepare Storage.db under %s\n", argv[2]);
    return 1;
  }
  // Fields are written in argument order, and the first one that fails stops the rest with false.
  ConfigChange result = change_configuration([&](ConfigRecords& records) {
    for (const auto& [column, value] : changes) {
      if (!set_field(records, *column, value)) return false;
    }
    return true;
  });
  // Refused exits 1 with no message of its own, since set_field has printed the reason. Any other
  // result except Saved is reported as a failed save.
  if (result == ConfigChange::Refused) return 1;
  if (result != ConfigChange::Saved) {
    std::fprintf(stderr, "saving Storage.db failed\n");
    return 1;
  }
  return 0;
}
