// The OCPP record Ocpp_Client with the values of the OCPP configuration
// keys (DEFAULT_CONFIG) and the availability values that are stored with
// them as the single row of OCPP_Configuration in Storage.db.
//
// The station's Ocpp_Client is read as a snapshot and changed through
// change_configuration (configuration.h). The connection fills serverUrl
// and chargePointSerialNumber when it connects. The runtime state of each
// gun's connector is not configuration: it lives in the gun's own record
// (charging/gun_state.h).
#pragma once

#include <cstdint>

// The values of the OCPP configuration keys; each member bears its key's name.
struct OCPP_CONFIG_STRUCT {
  uint32_t NumberOfConnectors = 2;
  uint8_t ReserveConnectorZeroSupported = 1;
  uint8_t AllowOfflineTxForUnknownId = 0;
  uint8_t AuthorizationCacheEnabled = 1;
  uint8_t LocalAuthListEnabled = 0;
  uint8_t LocalAuthorizeOffline = 1;
  uint8_t LocalPreAuthorize = 0;
  uint8_t AuthorizeRemoteTxRequests = 0;
  uint32_t LocalAuthListMaxLength = 96;
  uint32_t ChargeProfileMaxStackLevel = 3;
  uint32_t ChargingScheduleMaxPeriods = 24;
  char ChargingScheduleAllowedChargingRateUnit[16] = "Current";
  uint32_t MaxChargingProfilesInstalled = 2;
  uint32_t LimitCurrentForCharger = 64;     // A
  uint32_t LimitCurrentForConnectorA = 32;  // A
  uint32_t LimitCurrentForConnectorB = 32;  // A
  uint32_t MeterValueSampleInterval = 900;
  char MeterValuesAlignedData[500] =
      "Energy.Active.Import.Register, Power.Offered, Power.Active.Import, Current.Import, "
      "Current.Offered, Voltage, Temperature";
  uint32_t MeterValuesAlignedDataMaxLength = 7;
  char MeterValuesSampledData[500] = "Energy.Active.Import.Register";
  uint32_t MeterValuesSampledDataMaxLength = 7;
  uint8_t MeterValuesSignatureContexts = 0;
  uint32_t MaxEnergyOnInvalidId = 0;
  uint8_t StopTransactionOnEVSideDisconnect = 1;
  uint8_t StopTransactionOnInvalidId = 1;
  uint32_t TransactionMessageAttempts = 2;
  uint32_t TransactionMessageRetryInterval = 30;
  char ConnectorPhaseRotation[32] = "0.RST,1.STR,2.RST";
  uint32_t ConnectorPhaseRotationMaxLength = 5;
  uint8_t ConnectorSwitch3to1PhaseSupported = 0;
  uint32_t BlinkRepeat = 0;
  uint32_t LightIntensity = 100;
  uint32_t ConnectionTimeOut = 60;
  uint32_t WebSocketPingInterval = 30;
  uint32_t HeartbeatInterval = 1800;
  uint32_t ClockAlignedDataInterval = 0;
  uint32_t MinimumStatusDuration = 0;
  uint8_t DelayedRemoteStopTransaction = 0;
  uint8_t ResumeAfterPowerLoss = 0;
  uint8_t UnlockConnectorOnEVSideDisconnect = 1;
  uint32_t ResetRetries = 2;
  uint32_t GetConfigurationMaxKeys = 100;
  uint32_t SendLocalListMaxLength = 48;
  char SupportedFeatureProfiles[128] =
      "Core,FirmwareManagement,LocalAuthListManagement,Reservation,SmartCharging,RemoteTrigger";
  uint32_t SupportedFeatureProfilesMaxLength = 6;
  char SupportedFileTransferProtocols[64] = "FTP, SFTP,HTTPS";
  uint8_t StopTransactionSignatureFormat = 0;
  uint8_t StopTransactionSignatureContexts = 0;
  char StopTxnAlignedData[500] = "Energy.Active.Import.Register";
  uint32_t StopTxnAlignedDataMaxLength = 7;
  char StopTxnSampledData[500] = "Energy.Active.Import.Register";
  uint32_t StopTxnSampledDataMaxLength = 7;
  uint8_t AuthenticationFirst = 1;
  char PredefinedCardID[23] = "actsru";
  uint8_t OcppFreeModeEnabled = 0;
};

inline constexpr int kOcppGunRecords = 2;

struct OCPP_CLIENT {
  char serverUrl[256] = "";
  char chargePointVendor[21] = "ACTSRU";
  char chargePointModel[21] = "VANTIS";
  char chargePointSerialNumber[25] = "";
  OCPP_CONFIG_STRUCT DEFAULT_CONFIG;
  uint32_t OCPP_Usability_status = 1;  // charger availability: 1 Operative, 0 Inoperative
  // The stored availability of each gun's connector (1 Operative, 0
  // Inoperative); the gun's live availability is in its gun state.
  uint32_t connectorAvailability[kOcppGunRecords] = {1, 1};
};
