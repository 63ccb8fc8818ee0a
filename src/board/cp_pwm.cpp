#include "board/cp_pwm.h"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "board/sysfs_file.h"
#include "core/logger.h"
#include "core/unique_fd.h"
#include "host/sandbox.h"

namespace {

constexpr uint32_t kSteadyPermille = 1000;  // no PWM: no current offered

struct CpPwmRow {
  CpPwmRow(uint8_t c, uint32_t period, uint32_t initial) : chip(c), periodNs(period), initialDutyNs(initial) {}

  uint8_t chip;
  uint32_t periodNs;
  uint32_t initialDutyNs;
  UniqueFd dutyCycle;
  // Serialises the writes, so the stop's steady output is never
  // overwritten by an offer already under way.
  std::mutex mutex;
  std::atomic<uint32_t> written{kSteadyPermille};  // per mille, once in the file
};

std::array<CpPwmRow, 2> CpPwmTable{{
    {3, 1000000, 1000000},
    {2, 1000000, 1000000},
}};

std::atomic<bool> g_holdNoOffer{false};

void write_duty(CpPwmRow& row, uint32_t permille) {
  std::lock_guard lock(row.mutex);
  if (g_holdNoOffer.load()) permille = kSteadyPermille;
  if (!row.dutyCycle.valid()) return;
  char text[16];
  std::snprintf(text, sizeof text, "%u", 1000u * permille);
  sysfs_rewrite(row.dutyCycle.get(), text);
  row.written.store(permille);
}

// Logs the path and writes the text; logs `failure` (a format taking the
// chip number) when it cannot be opened.
bool write_step(const std::string& path, const char* text, const char* failure, int chip) {
  LOGD("%s", path.c_str());
  if (sysfs_write(path, text)) return true;
  char line[80];
  std::snprintf(line, sizeof line, failure, chip);
  LOGE("%s", line);
  return false;
}

void init_channel(CpPwmRow& row) {
  std::string base = "/sys/class/pwm/pwmchip" + std::to_string(row.chip);
  std::string period = std::to_string(row.periodNs);
  if (!write_step(base + "/export", "0", "Cannot open pwmchip%d export file.", row.chip) ||
      !write_step(base + "/pwm0/period", period.c_str(), "Cannot open period file for pwmchip%d.", row.chip) ||
      !write_step(base + "/pwm0/enable", "1", "Cannot open enable file for pwmchip%d.", row.chip)) {
    return;
  }
  std::string dutyPath = base + "/pwm0/duty_cycle";
  LOGD("%s", dutyPath.c_str());
  // Under the row's lock: the stop may write the duty from another thread.
  std::lock_guard lock(row.mutex);
  row.dutyCycle.reset(::open(host::platform_path(dutyPath).c_str(), O_RDWR | O_CLOEXEC));
  if (!row.dutyCycle.valid()) {
    LOGE("Cannot open duty_cycle file for pwmchip%d.", row.chip);
    return;
  }
  sysfs_rewrite(row.dutyCycle.get(), std::to_string(row.initialDutyNs).c_str());
  row.written.store(row.initialDutyNs / 1000);
}

}  // namespace

void CP_PWM_Init() {
  LOGD("CP_PWM_Init");
  for (auto& row : CpPwmTable) init_channel(row);
}

void CP_PWM_SetDuty(uint8_t gun, uint32_t permille) {
  if (gun >= CpPwmTable.size()) return;
  write_duty(CpPwmTable[gun], permille);
}

uint32_t CP_PWM_Duty(uint8_t gun) {
  return gun < CpPwmTable.size() ? CpPwmTable[gun].written.load() : kSteadyPermille;
}

void CP_PWM_HoldNoOffer() {
  g_holdNoOffer.store(true);
  for (CpPwmRow& row : CpPwmTable) write_duty(row, kSteadyPermille);
}

void CP_PWM_ReleaseHold() { g_holdNoOffer.store(false); }
