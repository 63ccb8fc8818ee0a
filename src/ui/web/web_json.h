// Small JSON helpers of the console's messages, on cJSON with owning
// handles (ocpp/json_ptr.h).
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ocpp/json_ptr.h"

namespace web {

// {"type","success","message"}, members in this order.
JsonPtr make_result(const char* type, bool success, const char* message);

// An object whose first member is "type".
JsonPtr make_typed(const char* type);

// The text with every byte that is not part of a valid UTF-8 character
// written as "?" (a browser drops a WebSocket whose text is not UTF-8).
std::string valid_utf8(std::string_view text);

// A number from the value read as a signed 32-bit integer (0xFFFFFFFF is -1).
void json_add_uint(cJSON* object, const char* name, uint32_t value);
// Texts go through valid_utf8. A text field of a record ends at its NUL
// or after `size` bytes.
void json_add_field(cJSON* object, const char* name, const char* field, size_t size);
void json_add_string(cJSON* object, const char* name, const char* text);
// A flag from the low byte of the value.
void json_add_bool(cJSON* object, const char* name, uint32_t value);

// The object's member of that name, any case.
const cJSON* member(const cJSON* object, const char* name);
// The member of that exact name.
const cJSON* member_exact(const cJSON* object, const char* name);

// A string member (exact name), or none.
std::optional<std::string> string_member(const cJSON* object, const char* name);

// The text without formatting; "" when it cannot be printed.
std::string print_json(const cJSON* item);

}  // namespace web

// The text of a record's field, as far as its NUL or its size.
#define WEB_FIELD(record, field) (record).field, sizeof((record).field)
