#include <cjson/cJSON.h>

#include <string_view>
#include <vector>

#include "core/iso8601_time.h"
#include "core/log_mask.h"
#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "storage/configuration.h"
#include "storage/local_list_store.h"

namespace {

const char* text_member(const cJSON* object, const char* key) {
  return text_of(cJSON_GetObjectItem(object, key));
}

// The entries of the list in order. An entry without idTagInfo removes its
// idTag in a differential update and is skipped in a full one.
std::vector<LocalListEntry> collect_entries(const cJSON* list, bool differential) {
  std::vector<LocalListEntry> entries;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    if (!cJSON_IsObject(item)) continue;
    const char* idTag = text_member(item, "idTag");
    const cJSON* info = cJSON_GetObjectItem(item, "idTagInfo");
    if (info == nullptr && differential && idTag != nullptr) {
      LOGI("[SendLocalList] removing idTag: %s", masked_value(idTag));
      entries.push_back({idTag, std::nullopt});
      continue;
    }
    if (!cJSON_IsObject(info)) continue;
    const char* status = text_member(info, "status");
    if (idTag == nullptr || status == nullptr) {
      LOGI("[SendLocalList] Invalid authorization entry, skipping");
      continue;
    }
    const char* expiryDate = text_member(info, "expiryDate");
    const char* parentIdTag = text_member(info, "parentIdTag");
    LOGI("[SendLocalList] ✅ 添加 idTag: %s, status: %s, expiryDate: %s, parentIdTag: %s",
         masked_value(idTag), status, expiryDate != nullptr ? expiryDate : "NULL",
         masked_value(parentIdTag));
    AuthEntry stored{idTag, status, std::nullopt, std::nullopt};
    if (expiryDate != nullptr) stored.expiryDate = expiryDate;
    if (parentIdTag != nullptr) stored.parentIdTag = parentIdTag;
    entries.push_back({idTag, std::move(stored)});
  }
  if (entries.empty()) LOGI("[SendLocalList] Authorization list is empty");
  return entries;
}

// "Full" replaces the list, "Differential" adds and removes entries of a
// newer version. "Accepted" only once the list is stored; "Failed", the
// list unchanged, for a list longer than SendLocalListMaxLength or one
// that would leave more than LocalAuthListMaxLength entries.
const char* store_list(int version, bool differential, size_t length,
                       const std::vector<LocalListEntry>& entries) {
  if (version <= 0) {
    LOGW("[SendLocalList] listVersion %d: nothing stored", version);
    return "Failed";
  }
  const OCPP_CONFIG_STRUCT config = ocpp_client_snapshot().DEFAULT_CONFIG;
  if (length > config.SendLocalListMaxLength) {
    LOGW("[SendLocalList] %zu entries, more than SendLocalListMaxLength (%u): nothing stored", length,
         config.SendLocalListMaxLength);
    return "Failed";
  }
  LocalList& list = station_local_list();
  if (differential) {
    const int current = list.version();
    if (current < 0) return "Failed";
    if (version <= current) {
      LOGW("[SendLocalList] differential update to version %d over version %d", version, current);
      return "VersionMismatch";
    }
  }
  const size_t most = config.LocalAuthListMaxLength;
  const bool stored = differential ? list.apply_differential(version, entries, most)
                                   : list.replace(version, entries, most);
  if (!stored) LOGE("[SendLocalList] list of version %d not stored", version);
  return stored ? "Accepted" : "Failed";
}

// On the OCPP writer.
void store_and_answer(const ocpp_frame& call) {
  const cJSON* list = member(call, "localAuthorizationList");
  const int version = integer_of(member(call, "listVersion")).value_or(0);
  const bool differential = std::string_view(text_of(member(call, "updateType"))) == "Differential";
  const size_t length = static_cast<size_t>(cJSON_GetArraySize(list));
  answer_status(call, store_list(version, differential, length, collect_entries(list, differential)));
}

// The first expiryDate of the list that the date reader refuses; nullptr
// when every one reads.
const char* impossible_expiry(const cJSON* list) {
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    const char* expiryDate = text_member(cJSON_GetObjectItem(item, "idTagInfo"), "expiryDate");
    if (expiryDate != nullptr && !parse_iso8601_time(expiryDate)) return expiryDate;
  }
  return nullptr;
}

}  // namespace

// listVersion, updateType and the list are of their types: the dispatch
// checked them. A list holding an expiryDate that is no date is refused
// whole: nothing of it is stored.
static void handleSendLocalList(const ocpp_frame& call) {
  const std::string_view type(text_of(member(call, "updateType")));
  if (type != "Full" && type != "Differential") {
    LOGE("[SendLocalList] unknown updateType: %.*s", static_cast<int>(type.size()), type.data());
    answer_error(call, "PropertyConstraintViolation");
    return;
  }
  if (const char* expiryDate = impossible_expiry(member(call, "localAuthorizationList"))) {
    LOGE("[SendLocalList] expiryDate %.40s is no date", expiryDate);
    answer_error(call, "PropertyConstraintViolation");
    return;
  }
  answer_after_storage(call, store_and_answer);
}

constexpr Field kFields[] = {{"listVersion", FieldType::Integer, true},
                             {"localAuthorizationList", FieldType::Array, false},
                             {"updateType", FieldType::String, true}};

StationCall SendLocalList_row() { return {"SendLocalList", handleSendLocalList, kFields}; }
