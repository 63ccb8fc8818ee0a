/*
 * Builds and reads the console's cJSON messages. Every text put into an object passes through
 * valid_utf8 first, so an outgoing message stays UTF-8 whatever the source bytes were. The lookups
 * check that the node is an object before asking cJSON for a member. make_result builds on
 * make_typed, so "type" stays the first member.
 */
#include "ui/web/web_json.h"

#include <cstring>

#include "core/utf8.h"

namespace web {

// Where utf8_char_length finds a whole valid character at i, that many bytes are copied; otherwise
// one "?" is written and the scan resumes at the next byte, so "a\xFFb" becomes "a?b".
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (size_t length = utf8_char_length(text, i); length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

JsonPtr make_typed(const char* type) {
  JsonPtr object(cJSON_CreateObject());
  // A null type still gives a "type" member, with an empty text.
  if (object) cJSON_AddStringToObject(object.get(), "type", type != nullptr ? type : "");
  return object;
}

JsonPtr make_result(const char* type, bool success, const char* message) {
  JsonPtr object = make_typed(type);
  // make_typed answers null when cJSON could not allocate the object; no members are added then.
  if (!object) return nullptr;
  cJSON_AddBoolToObject(object.get(), "success", success ? 1 : 0);
  cJSON_AddStringToObject(object.get(), "message", message != nullptr ? message : "");
  return object;
}

void json_add_uint(cJSON* object, const char* name, uint32_t value) {
  // Going through int32_t turns 0x80000000 into -2147483648, while 5 stays 5.
  cJSON_AddNumberToObject(object, name, static_cast<double>(static_cast<int32_t>(value)));
}

void json_add_field(cJSON* object, const char* name, const char* field, size_t size) {
  // strnlen stops at size, so a char[8] filled with 8 bytes and no NUL yields those 8 bytes and
  // nothing read past them.
  size_t length = field != nullptr ? strnlen(field, size) : 0;
  std::string text = valid_utf8(std::string_view(field != nullptr ? field : "", length));
  cJSON_AddStringToObject(object, name, text.c_str());
}

void json_add_string(cJSON* object, const char* name, const char* text) {
  cJSON_AddStringToObject(object, name, valid_utf8(text != nullptr ? text : "").c_str());
}

void json_add_bool(cJSON* object, const char* name, uint32_t value) {
  // Only the low byte counts: 0x100 gives false, 0x101 gives true.
  cJSON_AddBoolToObject(object, name, (value & 0xff) != 0 ? 1 : 0);
}

const cJSON* member(const cJSON* object, const char* name) {
  // cJSON_GetObjectItem compares names without regard to case; a non-object, null included, gives
  // null.
  return cJSON_IsObject(object) ? cJSON_GetObjectItem(object, name) : nullptr;
}

const cJSON* member_exact(const cJSON* object, const char* name) {
  return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
}

std::optional<std::string> string_member(const cJSON* object, const char* name) {
  const cJSON* item = member_exact(object, name);
  // A missing member, a non-string member or a string with no text all give nullopt.
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return std::nullopt;
  return std::string(item->valuestring);
}

std::string print_json(const cJSON* item) {
  JsonText text(cJSON_PrintUnformatted(item));
  // JsonText owns the printed buffer and frees it; a failed print gives an empty text.
  return text ? std::string(text.get()) : std::string();
}

}  // namespace web
