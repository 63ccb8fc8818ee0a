// The frames the station originates (CALL builders) and its answers to the
// central system's CALLs (response builder).
//
// Every CALL builder takes the gun number first: 0 for the station, 1 or 2
// for a gun. It only sets the last digit of the message id (see
// message_id.h); the OCPP connectorId, where a payload carries one, is a
// separate argument (the gun channel's configured connectorId). Each builder
// returns a new CALL frame owned by the caller, or nullptr after logging at
// level 1 when memory or an argument fails it; nothing is leaked on any
// path. Text arguments are copied; a missing (nullptr) text leaves its key
// out. JSON trees passed in are taken over by the frame (or released when
// no frame is built). Numbers are signed 32-bit and print as JSON integers.
// Keys appear in the order documented for each builder.
//
// Builders keep no state of their own: the session, the gun threads and the
// file transfers call them at the same time. Ids and timestamps come from
// the injectable generator and clock of message_id.h and time_text.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ocpp/enum_tables.h"
#include "ocpp/json_ptr.h"
#include "ocpp/ocpp_frame.h"

// The station's identity texts as it reports them by default.
inline constexpr const char* kDefaultChargePointVendor = "ACTSRU";
inline constexpr const char* kDefaultChargePointModel = "VANTIS";
inline constexpr const char* kDefaultMeterType = "AC energy meter";
inline constexpr const char* kDefaultMeterSerialNumber = "00000000000";

// The BootNotification texts. iccid and imsi are given only on a 4G
// station (NetType 2).
struct BootNotificationFields {
  const char* chargePointVendor = kDefaultChargePointVendor;
  const char* chargePointModel = kDefaultChargePointModel;
  const char* chargePointSerialNumber = "";  // the first 16 characters of Sn
  const char* firmwareVersion = nullptr;     // BoardVersionText
  const char* iccid = nullptr;
  const char* imsi = nullptr;
  const char* meterType = kDefaultMeterType;
  const char* meterSerialNumber = kDefaultMeterSerialNumber;
};

// "Heartbeat": {}.
OcppFramePtr generateOCPPHeartbeat(uint8_t gun);

// "BootNotification": chargePointVendor, chargePointModel,
// chargePointSerialNumber, firmwareVersion, iccid, imsi, meterType,
// meterSerialNumber.
OcppFramePtr generateOCPPBootNotification(uint8_t gun, const BootNotificationFields& fields);

// "Authorize": idTag. Logs the printed frame at level 4 (the idTag masked):
// "[generateOCPPAuthorizeMessage] Generated Authorize OCPP data: ...".
OcppFramePtr generateOCPPAuthorizeMessage(uint8_t gun, const char* idTag);

// "StatusNotification": connectorId, status, errorCode, timestamp (now),
// info "", vendorId "", vendorErrorCode "". A status without text
// (None, or outside the table) builds nothing; an errorCode outside its
// table is sent as "OtherError" (logged at level 2).
OcppFramePtr generateOCPPStatusNotification(uint8_t gun, int32_t connectorId,
                                            ChargePointStatus status,
                                            ChargePointErrorCode errorCode);

// "StartTransaction": connectorId, idTag, meterStart, reservationId (only
// when not 0), timestamp (the text given, else now).
OcppFramePtr generateOCPPStartTransaction(uint8_t gun, int32_t connectorId, const char* idTag,
                                          int32_t meterStart, int32_t reservationId,
                                          const char* timestamp);

// "StopTransaction": transactionId, meterStop, idTag (when given), reason,
// transactionData (when given: an array of meterValue objects), timestamp
// (the text given, else now). A reason outside its table (an index read
// back from storage) is sent as "Other" (logged at level 2). Logs the gun
// and transactionId at level 5 and writes "timer1\r" (timestamp given) or
// "timer2\r" (now taken) to standard output.
OcppFramePtr generateOCPPStopTransaction(uint8_t gun, int32_t transactionId, int32_t meterStop,
                                         const char* idTag, StopReason reason,
                                         const char* timestamp, JsonPtr transactionData);

// "MeterValues": connectorId, transactionId (only when not 0), meterValue
// (when given: the array of meterValue objects). Gun 0 builds nothing
// ("[generateOCPPMeterValues] Invalid gunId: 0").
OcppFramePtr generateOCPPMeterValues(uint8_t gun, int32_t connectorId, int32_t transactionId,
                                     JsonPtr meterValue);

// "FirmwareStatusNotification" / "DiagnosticsStatusNotification": status.
// Logs "step:<status>" at level 5. A status outside its table builds nothing.
OcppFramePtr generateFirmwareStatusNotification(uint8_t gun, FirmwareStatus status);
OcppFramePtr generateDiagnosticsStatusNotification(uint8_t gun, DiagnosticsStatus status);

// "DataTransfer": vendorId, messageId, data.
OcppFramePtr generateOCPPDataTransfer(uint8_t gun, const char* vendorId, const char* messageId,
                                      const char* data);

// The answer to a received CALL, with the request's messageID and
// connection. messageCode 3 (CALLRESULT): the payload given, else {"status":<status>}.
// messageCode 4 (CALLERROR): errorCode "NotImplemented", no payload (printed
// as [4,"<id>","NotImplemented","",{}]); status and payload are not used.
// Any other messageCode builds nothing.
OcppFramePtr generateOCPPResponse(uint32_t messageCode, const ocpp_frame& request,
                                  const char* status, JsonPtr payload);

// The CALLERROR that answers a received CALL: the request's messageID and
// connection and the errorCode, printed as [4,"<id>","<errorCode>","",{}]. nullptr (logged)
// when memory fails.
OcppFramePtr generateOCPPCallError(const ocpp_frame& request, const char* errorCode);

// The frame printed as by generate_ocpp_json_string, only when it has a
// payload.
std::optional<std::string> generateOCPPLogString(const ocpp_frame& frame);
