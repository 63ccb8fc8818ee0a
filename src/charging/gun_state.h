// Each gun's connector record (the station's OcppConnectorState, one per
// gun): its OCPP status, reservation, session and order fields. Gun n's
// record is gun_state(n), where the configuration record once held
// OcppConnectorState[n - 1]. The record belongs to the gun's thread: only
// the gun thread reads and writes it, through gun_state(). It publishes a
// copy at the end of every cycle; other threads read that copy
// (gun_state_snapshot) and hand changes to the gun thread as requests
// (post_gun_request).
//
// At start every gun is Operative and Available, with nothing reported
// yet. The stored availability of each connector is configuration
// (Ocpp_Client.connectorAvailability, storage/ocpp_client_config.h).
#pragma once

#include <cstdint>

// One gun's connector record (gun number - 1 indexes the records).
struct OCPP_CONNECTOR_STATE {
  char reservationIdTag[32] = "";
  char reservationExpiry[32] = "";
  int32_t reservationId = 0;
  int32_t transactionId = 0;
  uint32_t availability = 1;  // 1 Operative, 0 Inoperative
  uint32_t status = 0;        // ChargePointStatus index
  uint32_t lastStatus = 9;    // 9: no StatusNotification sent yet
  uint32_t errorCode = 6;     // ChargePointErrorCode index, 6 NoError
  uint32_t lastErrorCode = 6;
  uint32_t stopReason = 0;
  uint32_t ppCurrent = 0;
  uint32_t authTime = 0;
  uint8_t authorized = 0;
  uint8_t authSource = 0;
  uint8_t sessionStarted = 0;
  char idTag[30] = "";
  char startTime[30] = "";
  char stopTime[30] = "";
  uint32_t meterStart = 0;
  uint32_t meterStop = 0;
};

// Start-up, before the gun threads run (and tests): every gun's record
// back to the start values above, published.
void init_gun_states();

// The gun's own record, or nullptr for a gun out of range (1..2). Gun
// thread only (and start-up code before the gun threads run).
OCPP_CONNECTOR_STATE* gun_state(int gun);

// Publishes the gun's record for other threads. Gun thread only; the
// cycle ends with it, so a change is seen within one cycle.
void publish_gun_state(int gun);

// The record as the gun thread published it last; a record with the start
// values for a gun out of range. Any thread.
OCPP_CONNECTOR_STATE gun_state_snapshot(int gun);

// The record holds no reservation any more (id, idTag and expiry cleared).
void clear_reservation(OCPP_CONNECTOR_STATE& cs);
