// Stand-ins for modules that are not built yet, each named for what it
// replaces. The wiring (app/wiring.cpp) hands them to the modules that
// need them; the issue that builds the real module replaces its line there
// and deletes the stand-in here. A stand-in refuses: it never pretends.
#pragma once

#include <cstdint>

// The display's selected gun: none until the display exists, so the card
// reader only keeps its link alive and ignores cards.
uint8_t stand_in_selected_gun();
// Card authorization: every card refused (logged), until the charging
// layer's authorization exists.
int stand_in_card_authorize(uint8_t gunNumber, const char* idTag);
// The store of cards bound to the station: binding fails.
int stand_in_bind_card(const char* uid);
