#include <cjson/cJSON.h>

#include <string_view>
#include <vector>

#include "core/log_mask.h"
#include "core/logger.h"
#include "ocpp/calls/station_call.h"

namespace {

const char* text_member(const cJSON* object, const char* key) {
  return text_of(cJSON_GetObjectItem(object, key));
}

// The entries of the list in order. An entry without idTagInfo removes its
// idTag in a differential update and is skipped in a full one.
std::vector<SendLocalListEntry> collect_entries(const cJSON* list, bool differential) {
  std::vector<SendLocalListEntry> entries;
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
    LocalListIdTagInfo fields{status, std::nullopt, std::nullopt};
    if (expiryDate != nullptr) fields.expiryDate = expiryDate;
    if (parentIdTag != nullptr) fields.parentIdTag = parentIdTag;
    entries.push_back({idTag, std::move(fields)});
  }
  if (entries.empty()) LOGI("[SendLocalList] Authorization list is empty");
  return entries;
}

// "Full" replaces the list, "Differential" adds and removes entries of a
// newer version. "Accepted" only once the list is stored.
const char* store_list(int version, bool differential, const std::vector<SendLocalListEntry>& entries) {
  if (version <= 0) {
    LOGW("[SendLocalList] listVersion %d: nothing stored", version);
    return "Failed";
  }
  const std::shared_ptr<const StationHandlerSeams> seams = station_seams();
  if (differential) {
    const int current = seams->local_list_version();
    if (current < 0) return "Failed";
    if (version <= current) {
      LOGW("[SendLocalList] differential update to version %d over version %d", version, current);
      return "VersionMismatch";
    }
  }
  const bool stored = differential ? seams->local_list_update(version, entries)
                                   : seams->local_list_replace(version, entries);
  if (!stored) LOGE("[SendLocalList] list of version %d not stored", version);
  return stored ? "Accepted" : "Failed";
}

}  // namespace

void handleSendLocalList(const ocpp_frame& call) {
  const cJSON* list = member(call, "localAuthorizationList");
  const std::optional<int32_t> version = integer_of(member(call, "listVersion"));
  const char* updateType = text_of(member(call, "updateType"));
  if (list != nullptr && !cJSON_IsArray(list)) {
    LOGE("[SendLocalList] localAuthorizationList is invalid or not an array");
    answer_error(call, "TypeConstraintViolation");
    return;
  }
  if (!version || updateType == nullptr) {
    LOGE("[SendLocalList] listVersion or updateType is missing or not of its type");
    answer_error(call, "TypeConstraintViolation");
    return;
  }
  const std::string_view type(updateType);
  if (type != "Full" && type != "Differential") {
    LOGE("[SendLocalList] unknown updateType: %s", updateType);
    answer_error(call, "PropertyConstraintViolation");
    return;
  }
  const bool differential = type == "Differential";
  answer_status(call, store_list(*version, differential, collect_entries(list, differential)));
}
