/*
 * Declares the constant column lists of both configuration tables. Each entry pairs a column name
 * and SQL type with a function that, given a ConfigView, returns a FieldRef pointing at the
 * matching member of the records. The ref overloads choose the FieldKind and size from the
 * member's type, and flag marks uint8_t members that are stored as booleans. view_of gathers the
 * record pointers that those functions dereference, and table_of maps a list back to its table
 * name by comparing data pointers.
 */
#include "storage/config_columns.h"

#include <array>

namespace {

// N is the whole array length, terminator included, so the binder sees the buffer's full capacity.
template <size_t N>
FieldRef ref(char (&text)[N]) {
  return {FieldKind::Text, text, N};
}
// Overload resolution on the member's type chooses the kind, so a column's width follows its
// record field without being written out.
FieldRef ref(uint8_t& value) { return {FieldKind::U8, &value, sizeof value}; }
FieldRef ref(uint16_t& value) { return {FieldKind::U16, &value, sizeof value}; }
FieldRef ref(uint32_t& value) { return {FieldKind::U32, &value, sizeof value}; }
// Kept separate from ref(uint8_t&) because a uint8_t member would otherwise resolve to U8 rather
// than Bool.
FieldRef flag(uint8_t& value) { return {FieldKind::Bool, &value, sizeof value}; }

}  // namespace

// A stored ParameterConf field in a column of the same name.
#define CONF(name, type) \
  {#name, type, "", [](const ConfigView& v) { return ref(v.conf->name); }, false}
// For members whose column name differs from their path, such as Rfid_Mode_Enable read from
// Authentication_Method.Rfid_Mode_Enable.
#define CONF_AT(name, type, field) \
  {#name, type, "", [](const ConfigView& v) { return ref(v.conf->field); }, false}
// Same as CONF with a TEXT column, but with the secret flag set, which keeps the bound value out
// of expanded-SQL logging.
#define CONF_SECRET(name) \
  {#name, "TEXT", "", [](const ConfigView& v) { return ref(v.conf->name); }, true}
// A column that is created and never written or read.
#define UNSTORED(name, type) {#name, type, "", nullptr, false}
// A DEFAULT_CONFIG member in a column of the same name.
#define OCPP(name, type) \
  {#name, type, "", [](const ConfigView& v) { return ref(v.ocpp->name); }, false}
// Declares the column BOOLEAN and binds the uint8_t member as a 0/1 flag.
#define OCPP_FLAG(name) \
  {#name, "BOOLEAN", "", [](const ConfigView& v) { return flag(v.ocpp->name); }, false}

namespace {

// Entry order is the column order the statements use, and a column's position here is the index
// that sync_table_columns passes to update_column_from_config. UNSTORED entries have a null field,
// so they are created but skipped by writes and loads.
constexpr std::array<ConfigColumn, 95> kStorageColumns{{
    CONF(EndMark, "TEXT"),
    CONF(UseSetPara, "INTEGER"),
    CONF(QRqodePrefix, "TEXT"),
    CONF_SECRET(OpeartorPwd),
    CONF_SECRET(ChargePwd),
    CONF(GunNum, "INTEGER"),
    CONF(MonitorType, "INTEGER"),
    CONF(MeterType, "INTEGER"),
    CONF(CardType, "INTEGER"),
    CONF(ServerType, "INTEGER"),
    CONF(NetType, "INTEGER"),
    CONF(AuthenticationType, "INTEGER"),
    CONF(PileNum1, "TEXT"),
    CONF(PileNum2, "TEXT"),
    CONF(QrcJoinFlag, "INTEGER"),
    CONF(AdvertisingLampFlag, "INTEGER"),
    CONF(AdvertisingLampStartTime, "TEXT"),
    CONF(AdvertisingLampendTime, "TEXT"),
    CONF(BleedFlag, "INTEGER"),
    CONF(CqcEnable, "INTEGER"),
    CONF(MaxPowerOutPut, "INTEGER"),
    CONF(DhcpType, "INTEGER"),
    CONF(IpAddr, "TEXT"),
    CONF(NetMask, "TEXT"),
    CONF(GwAddr, "TEXT"),
    CONF(DNSAddr, "TEXT"),
    CONF(ServerPort, "INTEGER"),
    UNSTORED(OpenLockErrorFlag1, "INTEGER"),
    UNSTORED(AdaptedVoltageErrorFlag1, "INTEGER"),
    UNSTORED(ChargeSwitchErrorIgnore1, "INTEGER"),
    UNSTORED(ConSwitchErrorIgnore1, "INTEGER"),
    UNSTORED(InsulationErrorIgnore1, "INTEGER"),
    UNSTORED(PreChargeErrorIgnore1, "INTEGER"),
    UNSTORED(StopCurrentErrorIgnore1, "INTEGER"),
    UNSTORED(OpenLockErrorFlag2, "INTEGER"),
    UNSTORED(AdaptedVoltageErrorFlag2, "INTEGER"),
    UNSTORED(ChargeSwitchErrorIgnore2, "INTEGER"),
    UNSTORED(ConSwitchErrorIgnore2, "INTEGER"),
    UNSTORED(InsulationErrorIgnore2, "INTEGER"),
    UNSTORED(PreChargeErrorIgnore2, "INTEGER"),
    UNSTORED(StopCurrentErrorIgnore2, "INTEGER"),
    CONF(StopSoc, "INTEGER"),
    CONF(ExternVol, "INTEGER"),
    CONF(OverTemp, "INTEGER"),
    CONF(GunOverTemp, "INTEGER"),
    CONF(AcOverVoltage, "INTEGER"),
    CONF(AcDownVoltage, "INTEGER"),
    CONF(DcOverVoltage, "INTEGER"),
    CONF(DcOverCurrent, "INTEGER"),
    CONF(MaxCurrent, "INTEGER"),
    CONF(OfflineChargePrice, "INTEGER"),
    CONF(OfflineServicePrice, "INTEGER"),
    UNSTORED(keyASectorZero, "TEXT"),
    UNSTORED(keyASectorOne, "TEXT"),
    UNSTORED(UserSector, "TEXT"),
    UNSTORED(SuperCardSet1, "TEXT"),
    UNSTORED(SuperCardSet2, "TEXT"),
    UNSTORED(SuperCardSet3, "TEXT"),
    UNSTORED(SuperCardSet4, "TEXT"),
    UNSTORED(SuperCardSetFlag, "INTEGER"),
    UNSTORED(MeterPoint, "INTEGER"),
    UNSTORED(MeterAddr1, "TEXT"),
    UNSTORED(MeterAddr2, "TEXT"),
    UNSTORED(u32baudrate, "INTEGER"),
    UNSTORED(u32parity, "INTEGER"),
    UNSTORED(u32stop_bits, "INTEGER"),
    UNSTORED(tempstopbits, "INTEGER"),
    UNSTORED(EStopErrorIgnore, "INTEGER"),
    UNSTORED(LightingErrorIgnore, "INTEGER"),
    UNSTORED(DoorErrorIgnore, "INTEGER"),
    UNSTORED(SmokeErrorIgnore, "INTEGER"),
    UNSTORED(FloodErrorIgnore, "INTEGER"),
    UNSTORED(GasErrorIgnore, "INTEGER"),
    UNSTORED(SlantErrorIgnore, "INTEGER"),
    UNSTORED(SetGasThresholdVal, "TEXT"),
    UNSTORED(EStopSet, "INTEGER"),
    UNSTORED(LightingSet, "INTEGER"),
    UNSTORED(DoorSet, "INTEGER"),
    CONF(OcppURL, "TEXT"),
    UNSTORED(flag, "INTEGER"),
    CONF(TimeZone, "INTEGER"),
    CONF(ChargeId, "TEXT"),
    CONF(APN, "TEXT"),
    CONF(user, "TEXT"),
    CONF_SECRET(passwd),
    CONF_AT(Rfid_Mode_Enable, "INTEGER", Authentication_Method.Rfid_Mode_Enable),
    CONF_AT(Qr_Code_Mode_Enable, "INTEGER", Authentication_Method.Qr_Code_Mode_Enable),
    CONF_AT(Evm_Mode_Enable, "INTEGER", Authentication_Method.Evm_Mode_Enable),
    CONF_AT(None_Mode_Enable, "INTEGER", Authentication_Method.None_Mode_Enable),
    CONF(DispVersion, "TEXT"),
    CONF(Sn, "TEXT"),
    CONF(QRqodeID1, "TEXT"),
    CONF(QRqodeID2, "TEXT"),
    CONF(WebHostNames, "TEXT"),
    CONF(LogLevel, "INTEGER"),
}};

// The first three entries use their own lambdas because their values live outside DEFAULT_CONFIG,
// behind the usability and availability pointers. They are the only ones here with a NOT NULL
// constraint. Availability uses slots 0 and 1 of the view.
constexpr std::array<ConfigColumn, 58> kOcppColumns{{
    {"OCPP_Usability_status", "INTEGER", " NOT NULL",
     [](const ConfigView& v) { return ref(*v.usability); }, false},
    {"OCPP_availability_0_Usability_status", "INTEGER", " NOT NULL",
     [](const ConfigView& v) { return ref(*v.availability[0]); }, false},
    {"OCPP_availability_1_Usability_status", "INTEGER", " NOT NULL",
     [](const ConfigView& v) { return ref(*v.availability[1]); }, false},
    OCPP(NumberOfConnectors, "INTEGER"),
    OCPP_FLAG(ReserveConnectorZeroSupported),
    OCPP_FLAG(AllowOfflineTxForUnknownId),
    OCPP_FLAG(AuthorizationCacheEnabled),
    OCPP_FLAG(LocalAuthListEnabled),
    OCPP_FLAG(LocalAuthorizeOffline),
    OCPP_FLAG(LocalPreAuthorize),
    OCPP_FLAG(AuthorizeRemoteTxRequests),
    OCPP(LocalAuthListMaxLength, "INTEGER"),
    OCPP(ChargeProfileMaxStackLevel, "INTEGER"),
    OCPP(ChargingScheduleMaxPeriods, "INTEGER"),
    OCPP(ChargingScheduleAllowedChargingRateUnit, "TEXT"),
    OCPP(MaxChargingProfilesInstalled, "INTEGER"),
    OCPP(MeterValueSampleInterval, "INTEGER"),
    OCPP(MeterValuesAlignedData, "TEXT"),
    OCPP(MeterValuesAlignedDataMaxLength, "INTEGER"),
    OCPP(MeterValuesSampledData, "TEXT"),
    OCPP(MeterValuesSampledDataMaxLength, "INTEGER"),
    OCPP_FLAG(MeterValuesSignatureContexts),
    OCPP(MaxEnergyOnInvalidId, "INTEGER"),
    OCPP_FLAG(StopTransactionOnEVSideDisconnect),
    OCPP_FLAG(StopTransactionOnInvalidId),
    OCPP(TransactionMessageAttempts, "INTEGER"),
    OCPP(TransactionMessageRetryInterval, "INTEGER"),
    OCPP(ConnectorPhaseRotation, "TEXT"),
    OCPP(ConnectorPhaseRotationMaxLength, "INTEGER"),
    OCPP_FLAG(ConnectorSwitch3to1PhaseSupported),
    OCPP(BlinkRepeat, "INTEGER"),
    OCPP(LightIntensity, "INTEGER"),
    OCPP(ConnectionTimeOut, "INTEGER"),
    OCPP(WebSocketPingInterval, "INTEGER"),
    OCPP(HeartbeatInterval, "INTEGER"),
    OCPP(ClockAlignedDataInterval, "INTEGER"),
    OCPP(MinimumStatusDuration, "INTEGER"),
    OCPP_FLAG(DelayedRemoteStopTransaction),
    OCPP_FLAG(ResumeAfterPowerLoss),
    OCPP_FLAG(UnlockConnectorOnEVSideDisconnect),
    OCPP(ResetRetries, "INTEGER"),
    OCPP(GetConfigurationMaxKeys, "INTEGER"),
    OCPP(SendLocalListMaxLength, "INTEGER"),
    OCPP(SupportedFeatureProfiles, "TEXT"),
    OCPP(SupportedFeatureProfilesMaxLength, "INTEGER"),
    OCPP(SupportedFileTransferProtocols, "TEXT"),
    OCPP_FLAG(StopTransactionSignatureFormat),
    OCPP_FLAG(StopTransactionSignatureContexts),
    OCPP(StopTxnAlignedData, "TEXT"),
    OCPP(StopTxnAlignedDataMaxLength, "INTEGER"),
    OCPP(StopTxnSampledData, "TEXT"),
    OCPP(StopTxnSampledDataMaxLength, "INTEGER"),
    OCPP_FLAG(AuthenticationFirst),
    OCPP(PredefinedCardID, "TEXT"),
    OCPP_FLAG(OcppFreeModeEnabled),
    OCPP(LimitCurrentForCharger, "INTEGER"),
    OCPP(LimitCurrentForConnectorA, "INTEGER"),
    OCPP(LimitCurrentForConnectorB, "INTEGER"),
}};

}  // namespace

// Spans over the constant arrays, fixed at compile time, so code that runs during static
// initialization can use them without depending on initialization order.
constinit const std::span<const ConfigColumn> storage_schema_columns(kStorageColumns);
constinit const std::span<const ConfigColumn> OcppConfigurationColumns(kOcppColumns);

// The pointers lead into `records`, so the view and every FieldRef made from it stay valid only as
// long as that object lives.
ConfigView view_of(ConfigRecords& records) {
  ConfigView view;
  view.conf = &records.ParameterConf;
  view.ocpp = &records.Ocpp_Client.DEFAULT_CONFIG;
  view.usability = &records.Ocpp_Client.OCPP_Usability_status;
  for (int gun = 0; gun < kOcppGunRecords; ++gun) {
    view.availability[gun] = &records.Ocpp_Client.connectorAvailability[gun];
  }
  return view;
}

// Identity is judged by the data pointer alone. A span that starts at either array maps to its
// table, and any other list, including a copy of the entries, gives null.
const char* table_of(std::span<const ConfigColumn> list) {
  if (list.data() == kStorageColumns.data()) return kStorageTableName;
  if (list.data() == kOcppColumns.data()) return kOcppConfigurationTableName;
  return nullptr;
}
