#include "board/plc_link.h"

int PLC_IsHandshakeReady(uint8_t) { return 0; }

void PLC_ResetHandshake(uint8_t) {}
