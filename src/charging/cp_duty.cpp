#include "charging/cp_duty.h"

#include <algorithm>

namespace {
constexpr uint32_t kLowFormulaLimit = 510;  // 51 A
constexpr uint32_t kHighFormulaFirstDuty = 643;  // the duty of the smallest offer above 51 A, less a margin
}  // namespace

uint32_t cp_duty_permille(uint32_t current10) {
  if (current10 <= kNoOfferCurrent) return kDutyNoOffer;
  current10 = std::min(current10, kMaxOfferCurrent);
  if (current10 <= kLowFormulaLimit) return current10 * 10 / 6;
  return current10 * 2 / 5 + 640;
}

uint32_t cp_duty_offer(uint32_t permille) {
  if (permille >= kDutyNoOffer || permille == 0) return 0;
  // Near 51 A both formulas give the same duties: the larger offer counts.
  const uint32_t low = permille <= kLowFormulaLimit * 10 / 6 ? (permille * 6 + 9) / 10 : 0;
  const uint32_t high = permille > kHighFormulaFirstDuty ? (permille - 639) * 5 / 2 : 0;
  return std::max(low, high);
}

uint32_t CalculateCpDutyCycle(const GunProcess& gp) {
  return cp_duty_permille(gp.WorkMaxCurent.load());
}
