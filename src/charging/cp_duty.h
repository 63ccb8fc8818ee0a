// The control-pilot duty that signals an offered current to the EV.
#pragma once

#include <cstdint>

#include "charging/gun_process.h"

inline constexpr uint32_t kDutyNoOffer = 1000;  // steady high: no current offered

// Duty in per mille for an offer in 0.1 A: 1000 (no offer) at 6.0 A or
// less; I / 0.6 up to 51 A and I / 2.5 + 640 above (truncated), the offer
// taken at most 80 A, so the duty never passes 960.
uint32_t cp_duty_permille(uint32_t current10);

// The current a duty offers, 0.1 A rounded up (0 for no offer): the inverse
// of cp_duty_permille, never below the offer that gave the duty.
uint32_t cp_duty_offer(uint32_t permille);

// The duty for the gun's offer (WorkMaxCurent).
uint32_t CalculateCpDutyCycle(const GunProcess& gp);
