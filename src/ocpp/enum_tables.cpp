/*
 * Maps stored enumeration indexes to their OCPP texts and back, with bounds-checked lookups that
 * all tables share through two templates.
 */
#include "ocpp/enum_tables.h"

#include <cstring>

namespace {

template <size_t N>
const char* text_at(const std::array<const char*, N>& table, int index) {
  // An out-of-range index read from storage stops here; for example 9 (ChargePointStatus::None)
  // gives nullptr.
  if (index < 0 || static_cast<size_t>(index) >= N) return nullptr;
  return table[static_cast<size_t>(index)];
}

template <size_t N>
int index_of(const std::array<const char*, N>& table, const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  for (size_t i = 0; i < N; ++i) {
    // Null entries, such as authorization index 0, are skipped so strcmp never gets nullptr; the
    // first equal entry wins.
    if (table[i] != nullptr && std::strcmp(table[i], text) == 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

const char* charge_point_status_text(int index) { return text_at(kChargePointStatusTexts, index); }
const char* charge_point_error_code_text(int index) {
  return text_at(kChargePointErrorCodeTexts, index);
}
const char* stop_reason_text(int index) { return text_at(kStopReasonTexts, index); }
const char* firmware_status_text(int index) { return text_at(kFirmwareStatusTexts, index); }
const char* diagnostics_status_text(int index) { return text_at(kDiagnosticsStatusTexts, index); }
const char* authorization_status_text(int index) {
  return text_at(kAuthorizationStatusTexts, index);
}

int getStopReasonIndex(const char* text) { return index_of(kStopReasonTexts, text); }

int getAuthorizationStatusIndex(const char* text) {
  return index_of(kAuthorizationStatusTexts, text);
}
