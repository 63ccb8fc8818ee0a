// The one table of column descriptors of Storage.db. Each entry names a
// column, its declared SQL type and the record field it persists; the
// create, insert, update, load and migration statements are all built
// from these lists, so they cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "storage/config_records.h"

inline constexpr const char* kStorageTableName = "STORAGE_File_Url_Table";
inline constexpr const char* kOcppConfigurationTableName = "OCPP_Configuration";

enum class FieldKind : uint8_t { Text, U8, U16, U32, Bool };

// One record field as the statements see it: a text buffer of `size`
// bytes, or an unsigned number of that width, or a 0/1 flag.
struct FieldRef {
  FieldKind kind;
  void* data;
  size_t size;
};

// The records that one save or load works on: the device configuration
// and the stored OCPP values.
struct ConfigView {
  PARAMETER_STRUCT* conf = nullptr;
  OCPP_CONFIG_STRUCT* ocpp = nullptr;
  uint32_t* usability = nullptr;
  uint32_t* availability[kOcppGunRecords] = {};
};

// The fields of both records.
ConfigView view_of(ConfigRecords& records);

struct ConfigColumn {
  const char* name;
  const char* type;        // declared SQL type, as the migration compares it
  const char* constraint;  // extra words of the CREATE statement only
  // The persisted field; null for a column that is created only and is
  // never written or read.
  FieldRef (*field)(const ConfigView&);
  bool secret;  // never printed
};

// The 95 columns of STORAGE_File_Url_Table (54 stored), in table order.
extern const std::span<const ConfigColumn> storage_schema_columns;
// The 58 columns of OCPP_Configuration, all stored, in table order.
extern const std::span<const ConfigColumn> OcppConfigurationColumns;

// The table a list belongs to, or null for any other list.
const char* table_of(std::span<const ConfigColumn> list);
