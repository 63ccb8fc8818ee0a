// The two control-pilot PWM outputs: sysfs PWM channels set up once at
// start-up; each duty_cycle file stays open for the run.
#pragma once

#include <cstdint>

// Exports and enables pwmchip3 (gun 0) and pwmchip2 (gun 1) at 1 kHz with
// a steady high output. A missing file is printed and skips the rest of
// that gun.
void CP_PWM_Init();

// Sets the duty in per mille (1000 = steady high): writes 1000 x permille
// ns. Other guns, and a channel that is not open, are ignored.
void CP_PWM_SetDuty(uint8_t gun, uint32_t permille);
