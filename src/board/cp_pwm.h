// The two control-pilot PWM outputs: sysfs PWM channels set up once at
// start-up; each duty_cycle file stays open for the run.
#pragma once

#include <cstdint>

// Exports and enables pwmchip3 (gun 0) and pwmchip2 (gun 1) at 1 kHz with
// a steady high output. A missing file is logged (ERR) and skips the rest
// of that gun.
void CP_PWM_Init();

// Sets the duty in per mille (1000 = steady high): writes 1000 x permille
// ns. Other guns, and a channel that is not open, are ignored. While the
// station stops (CP_PWM_HoldNoOffer) every duty is written as 1000.
void CP_PWM_SetDuty(uint8_t gun, uint32_t permille);

// The duty in the gun's file now, per mille (1000 for a channel not open or
// a gun out of range). Any thread.
uint32_t CP_PWM_Duty(uint8_t gun);

// The station stops: both pilots steady high (no offer), at once and for
// good. Any thread; safe to call more than once.
void CP_PWM_HoldNoOffer();
// Tests: offers are written again.
void CP_PWM_ReleaseHold();
