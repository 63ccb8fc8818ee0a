// Stand-ins for modules that are not built yet, each named for what it
// replaces. The wiring (app/wiring.cpp) hands them to the modules that
// need them; the issue that builds the real module replaces its line there
// and deletes the stand-in here. A stand-in refuses: it never pretends.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "ocpp/enum_tables.h"
#include "ocpp/json_ptr.h"

// The display's selected gun: none until the display exists, so the card
// reader only keeps its link alive and ignores cards.
uint8_t stand_in_selected_gun();
// Card authorization: every card refused (logged), until the charging
// layer's authorization exists.
int stand_in_card_authorize(uint8_t gunNumber, const char* idTag);
// The store of cards bound to the station: binding fails.
int stand_in_bind_card(const char* uid);

// OCPP configuration keys, for the web console: no GetConfiguration answer
// (the console reads "read failed"), every change and the factory restore
// refused.
JsonPtr stand_in_get_all_configuration();
std::string stand_in_change_configuration(const cJSON* item);
int stand_in_restore_ocpp_factory_defaults();
// Gun control: no open transaction can be stopped yet.
int stand_in_stop_all_active_transactions(StopReason reason);
// Upgrades: an uploaded image is answered as one that is not there; an SD
// upgrade cannot be asked for.
int stand_in_schedule_uploaded_upgrade(const char* displayPath, const char* boardPath);
int stand_in_request_sd_upgrade();
// The display feed's connection state: 0 ("Ethernet disconnected").
uint8_t stand_in_net_status();
