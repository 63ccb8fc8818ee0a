// The link to the PLC boards (ISO 15118 handshake), as the charging flow
// sees it. The link itself does not run yet: no handshake ever becomes
// ready, so every session falls back to basic PWM charging.
#pragma once

#include <cstdint>

// 1 when the gun's (index 0 or 1) PLC handshake is ready, else 0.
int PLC_IsHandshakeReady(uint8_t gun);
// Returns the gun's handshake to its waiting state (basic charging chosen).
void PLC_ResetHandshake(uint8_t gun);
