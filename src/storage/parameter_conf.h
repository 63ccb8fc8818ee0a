// The device configuration record ParameterConf and its compiled-in
// defaults. Its stored fields persist as the single row of
// STORAGE_File_Url_Table in Storage.db (see config_tables.h).
//
// The station's ParameterConf is read as a snapshot and changed through
// change_configuration (configuration.h).
#pragma once

#include <cstdint>

// Host part of the compiled-in central-system URL and QR link; the factory
// defaults of the configuration keys and the web console reuse them.
inline constexpr const char* kDefaultOcppUrl =
    "ws://ocpp.example.com:27002/steve/websocket/CentralSystemService/";
inline constexpr const char* kDefaultQrLink = "https://www.example.com";
inline constexpr const char* kDefaultApn = "m2m.internet";

struct AUTHENTICATION_METHOD {
  uint8_t Rfid_Mode_Enable = 0;
  uint8_t Qr_Code_Mode_Enable = 0;
  uint8_t Evm_Mode_Enable = 0;
  uint8_t None_Mode_Enable = 0;
};

// Per-gun power-module settings of the display's settings writer; never stored.
struct MODULE_PARAM {
  uint8_t OpenLockErrorFlag = 0;
  uint8_t AdaptedVoltageErrorFlag = 0;
  uint8_t ChargeSwitchErrorIgnore = 0;
  uint8_t ConSwitchErrorIgnore = 0;
  uint8_t InsulationErrorIgnore = 0;
  uint8_t PreChargeErrorIgnore = 0;
  uint8_t StopCurrentErrorIgnore = 0;
  uint8_t SpareFlag = 0;
  uint8_t ModuleCnt = 0;
  uint8_t ModuleStartAddr = 0;
  uint16_t MaxOutputVoltage = 0;
  uint16_t MinOutputVoltage = 0;
  uint16_t MaxOutputCurrent = 0;
};

// Field order as the record is laid out on the station; texts are
// NUL-terminated within their field.
struct PARAMETER_STRUCT {
  char EndMark[20] = "PARAMETER_STRUCT";
  uint8_t UseSetPara = 1;
  char QRqodePrefix[255] = " https://www.example.com";
  char OpeartorPwd[20] = "590318";
  char ChargePwd[20] = "246071";
  uint8_t GunNum = 2;
  uint8_t MonitorType = 3;
  uint8_t MeterType = 1;
  uint8_t CardType = 1;
  uint8_t ServerType = 1;
  uint8_t NetType = 0;             // 0 OCPP off, 1 Ethernet, 2 4G modem
  uint8_t AuthenticationType = 2;  // 0 OCPP, 1 OCPP free, 2 free, 3 RFID all, 4 RFID local
  char PileNum1[20] = "1";
  char PileNum2[20] = "2";
  uint8_t QrcJoinFlag = 1;
  uint8_t AdvertisingLampFlag = 0;
  char AdvertisingLampStartTime[20] = "";
  char AdvertisingLampendTime[20] = "";
  uint8_t BleedFlag = 0;
  uint8_t CqcEnable = 0;
  uint32_t MaxPowerOutPut = 0;
  char APN[20] = "m2m.internet";
  char user[20] = "vuzuza";
  char passwd[20] = "vuzuza";
  AUTHENTICATION_METHOD Authentication_Method;
  uint8_t DhcpType = 0;  // 0 static address, 1 DHCP
  char IpAddr[20] = "169.254.0.46";
  char NetMask[20] = "255.255.0.0";
  char GwAddr[20] = "169.254.0.1";
  char DNSAddr[40] = "8.8.8.8";
  uint16_t ServerPort = 0;
  MODULE_PARAM Module[2];
  uint8_t StopSoc = 0;
  uint16_t ExternVol = 0;
  uint16_t OverTemp = 0;
  uint16_t GunOverTemp = 0;
  uint16_t AcOverVoltage = 0;
  uint16_t AcDownVoltage = 0;
  uint16_t DcOverVoltage = 0;
  uint16_t DcOverCurrent = 0;
  uint32_t MaxCurrent = 320;  // 0.1 A
  uint32_t OfflineChargePrice = 100;
  uint32_t OfflineServicePrice = 100;
  char keyASectorZero[20] = "";
  char keyASectorOne[20] = "";
  char UserSector[20] = "";
  char SuperCardSet1[12] = "";
  char SuperCardSet2[12] = "";
  char SuperCardSet3[12] = "";
  char SuperCardSet4[12] = "";
  uint8_t SuperCardSetFlag = 0;
  uint8_t reserve[56] = {};
  char OcppURL[100] = "ws://ocpp.example.com:27002/steve/websocket/CentralSystemService/";
  uint8_t flag = 0;
  uint32_t TimeZone = 1;  // hours
  char ChargeId[30] = "ACTSRU-VANTIS";
  char DispVersion[30] = "V1.0.0.4_DISP";
  char Sn[17] = "";
  char QRqodeID1[255] = "1";
  char QRqodeID2[255] = "2";
  // Host names the web console answers to besides the station's own
  // addresses and loopback ("," or blank between names); none by default.
  char WebHostNames[128] = "";
  // The lowest level the station logs, read at start: 1 ERR, 2 WARN,
  // 3 NOTICE, 4 INFO, 5 DEBUG (another value logs at INFO).
  uint8_t LogLevel = 4;
};
