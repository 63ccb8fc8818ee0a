#include "charging/cp_duty.h"

#include <algorithm>

namespace {
constexpr uint32_t kLowFormulaLimit = 510;  // 51 A
}  // namespace

uint32_t cp_duty_permille(uint32_t current10) {
  if (current10 <= kNoOfferCurrent) return kDutyNoOffer;
  current10 = std::min(current10, kMaxOfferCurrent);
  if (current10 <= kLowFormulaLimit) return current10 * 10 / 6;
  return current10 * 2 / 5 + 640;
}

uint32_t CalculateCpDutyCycle(const GunProcess& gp) {
  return cp_duty_permille(gp.WorkMaxCurent.load());
}
