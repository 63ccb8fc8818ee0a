// Thread bodies started by the OCPP client start-up, each defined by the
// module that owns it.
#pragma once

struct ocpp_gun_channel;

// The WebSocket connection.
void ocpp_client_thread(void* argument);
// The OCPP session.
void ocpp_handler(void* argument);
// File transfers.
void Curl_handler(void* argument);
// One gun's 100 ms control cycle; the argument is the gun's channel.
void charge_point_thread(ocpp_gun_channel* channel);
