// The OCPP client start-up: runtime start values, the gun channels and the
// threads of the connection, the session, file transfers and every gun.
#pragma once

#include <cstdint>

#include "ocpp/gun_channel.h"

// Puts the charger and both guns in Operative / Available, whatever the
// configuration load brought: every gun's record (gun_state.h) at its start
// values, and the charger's and connectors' availability in the
// configuration set to Operative (not saved).
void init_ocpp_runtime_defaults();

// Connector ids of gun 1 and gun 2 from PileNum1 and PileNum2; two equal
// ids are made distinct.
void init_connector_ids(uint32_t ids[kMaxOcppGuns]);

// Fills one gun's channel: its 1-based number, connector id and empty
// queues. 0, or -1 for a missing channel or gun out of range.
int init_gun_queues(ocpp_gun_channel* channel, uint32_t gun, uint32_t connectorId);

// Starts the OCPP threads and waits for them. Returns 1 when the gun count
// is refused or a thread cannot be created (the threads already started
// keep running); 0 after they have ended. Called from a task, it ends when
// the task is asked to stop: every thread is stopped and joined in order.
int Ocpp_Client_main();
