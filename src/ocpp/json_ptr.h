// Owning handles for cJSON trees and printed texts.
//
// Every cJSON tree the OCPP client holds is a JsonPtr: it is released
// exactly once, by its destructor, on every path. A text printed by cJSON
// is a JsonText, released with cJSON_free (so it follows the allocator that
// cJSON was set up with). The helpers below hand an item to a parent only
// when the parent really took it; otherwise the item stays with the caller's
// JsonPtr and is released there.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <mutex>
#include <optional>

struct CjsonDeleter {
  void operator()(cJSON* item) const noexcept { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, CjsonDeleter>;

struct CjsonTextDeleter {
  void operator()(char* text) const noexcept { cJSON_free(text); }
};
using JsonText = std::unique_ptr<char, CjsonTextDeleter>;

// Parses one complete JSON document (nothing but white space after it);
// nullptr when the text is missing or is not one. cJSON's parser records
// its error position in a process-wide variable on every call, so every
// thread parses through here, one at a time.
inline JsonPtr json_parse(const char* text) {
  static std::mutex parser;
  if (text == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(parser);
  return JsonPtr(cJSON_ParseWithOpts(text, nullptr, 1));
}

// Adds item to object under key. False (item released) when the item is
// missing or cJSON cannot take it.
inline bool json_add(cJSON* object, const char* key, JsonPtr item) {
  if (object == nullptr || !item || !cJSON_AddItemToObject(object, key, item.get())) return false;
  item.release();  // now owned by object
  return true;
}

// Appends item to array. False (item released) when the item is missing or
// cJSON cannot take it.
inline bool json_append(cJSON* array, JsonPtr item) {
  if (array == nullptr || !item || !cJSON_AddItemToArray(array, item.get())) return false;
  item.release();  // now owned by array
  return true;
}

// The text of an object's member (the key as given), or nullptr when it is
// missing or not a text.
inline const char* json_member_text(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The number of an object's member, or nullopt when it is missing or not a
// number.
inline std::optional<double> json_member_number(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsNumber(item) ? std::optional<double>(item->valuedouble) : std::nullopt;
}
