#include "board/cp_pwm.h"

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <string>

#include "board/sysfs_file.h"
#include "core/logger.h"
#include "core/unique_fd.h"
#include "host/sandbox.h"

namespace {

struct CpPwmRow {
  uint8_t chip;
  uint32_t periodNs;
  uint32_t initialDutyNs;
  UniqueFd dutyCycle;
};

std::array<CpPwmRow, 2> CpPwmTable{{
    {3, 1000000, 1000000, {}},
    {2, 1000000, 1000000, {}},
}};

// Prints the path and writes the text; prints `failure` when it cannot be opened.
bool write_step(const std::string& path, const char* text, const char* failure, int chip) {
  LOGD("%s", path.c_str());
  if (sysfs_write(path, text)) return true;
  std::printf(failure, chip);
  return false;
}

void init_channel(CpPwmRow& row) {
  std::string base = "/sys/class/pwm/pwmchip" + std::to_string(row.chip);
  std::string period = std::to_string(row.periodNs);
  if (!write_step(base + "/export", "0", "Cannot open pwmchip%d export file.\n", row.chip) ||
      !write_step(base + "/pwm0/period", period.c_str(), "Cannot open period file for pwmchip%d.\n",
                  row.chip) ||
      !write_step(base + "/pwm0/enable", "1", "Cannot open enable file for pwmchip%d.\n", row.chip)) {
    return;
  }
  std::string dutyPath = base + "/pwm0/duty_cycle";
  LOGD("%s", dutyPath.c_str());
  row.dutyCycle.reset(::open(host::platform_path(dutyPath).c_str(), O_RDWR | O_CLOEXEC));
  if (!row.dutyCycle.valid()) {
    std::printf("Cannot open duty_cycle file for pwmchip%d.\n", row.chip);
    return;
  }
  sysfs_rewrite(row.dutyCycle.get(), std::to_string(row.initialDutyNs).c_str());
}

}  // namespace

void CP_PWM_Init() {
  LOGD("CP_PWM_Init");
  for (auto& row : CpPwmTable) init_channel(row);
}

void CP_PWM_SetDuty(uint8_t gun, uint32_t permille) {
  if (gun >= CpPwmTable.size()) return;
  CpPwmRow& row = CpPwmTable[gun];
  if (!row.dutyCycle.valid()) return;
  char text[16];
  std::snprintf(text, sizeof text, "%u", 1000u * permille);
  sysfs_rewrite(row.dutyCycle.get(), text);
}
