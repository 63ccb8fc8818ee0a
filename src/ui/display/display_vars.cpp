/*
 * Defines the display's text tables, the table of 112 text variables (each with its VP and length
 * limit), the slot store holding what each variable shows, and the binding lists that map
 * configuration and live values onto the display. A list is rendered row by row. Text and choice
 * rows update a slot, cut to that row's limit, then write the slot at the row's VP. Number rows
 * write a value straight to a VP. Every source reads the RenderContext the caller fills once per
 * write, so all rows of one render see the same values.
 */
#include "ui/display/display_vars.h"

#include <algorithm>
#include <cstring>

#include "core/station_version.h"

#include "ui/display/display_link.h"

namespace {

// The position of each text is its index. Bindings pass raw setting values as indexes, e.g.
// NetType 2 shows "4G Modem". An index at or past the end shows an empty text through
// TextTable::at.
constexpr const char* kNetType[] = {"OCPP Disabled", "RJ45 Ethernet", "4G Modem"};
constexpr const char* kOnOff[] = {"Inactif", "Active"};
constexpr const char* kAuthenticationType[] = {"OCPP", "Acces libre OCPP", "Acces libre",
                                               "RFID accepte tous", "Liste loc. RFID"};
constexpr const char* kGunNum[] = {"Mono", "Duo"};
constexpr const char* kCardType[] = {"Aucun", "YD", "MT"};
constexpr const char* kGunLetter[] = {"Fiche A", "Fiche B"};
// Indexed by bindCardWriteData through free_mode_card: 0 authenticating, 1 authenticated, 2
// failed.
constexpr const char* kFreeModeCardTexts[] = {"Authentification...", "Authentifie, pret pour la charge",
                                         "Echec auth. Debranchez la fiche"};
constexpr const char* kBindCardTexts[] = {"Badgez pour associer", "Enregistrement... patientez",
                                     "Association terminee, retirez le badge",
                                     "Echec d'association, retirez le badge"};
// Indexed by RenderContext::netStatus through the status row.
constexpr const char* kNetStatus[] = {"ETH AUCUN",    "4G AUCUN",  "HORS LIGNE",
                                      "NON CONNECTE", "CONNEXION", "CONNECTE"};
constexpr const char* kGunStatus[] = {"Disponible",   "Preparation", "En charge",
                                      "Borne en pause", "VE en pause", "Finalisation",
                                      "Reserve",       "Indisponible", "Defaut"};
constexpr const char* kGunError[] = {"Temperature fiche trop elevee",
                                     "Erreur retour contacteur",
                                     "Err. retour disjoncteur",
                                     "DDR declenche!",
                                     "Echec ouv. verrou electr.",
                                     "Err. PP",
                                     "Err. communication compteur",
                                     "Err. CP",
                                     "Fuite DC 6mA declenchee !",
                                     "Err. retour disjoncteur fiche",
                                     "Branchez le vehicule pour charger"};
constexpr const char* kPileError[] = {"Defaut parafoudre/surtension", "Erreur comm. lecteur RFID",
                                      "Coupure alim.", "Erreur comm. coprocesseur E/S"};
constexpr const char* kCardAuth[] = {"Lecture du badge...", "Badge authentifie",
                                     "Auth. reussie, branchez la fiche avant 60s",
                                     "Echec d'authentification, retirez le badge"};

}  // namespace

// Each table spans one of the arrays above, which have static storage, so the spans stay valid for
// the whole program.
const TextTable NetTypeTexts{kNetType};
const TextTable OnOffTexts{kOnOff};
const TextTable AuthenticationTypeTexts{kAuthenticationType};
const TextTable GunNumTexts{kGunNum};
const TextTable CardTypeTexts{kCardType};
const TextTable GunLetterTexts{kGunLetter};
const TextTable FreeModeCardTexts{kFreeModeCardTexts};
const TextTable BindCardTexts{kBindCardTexts};
const TextTable NetStatusTexts{kNetStatus};
const TextTable GunStatusTexts{kGunStatus};
const TextTable GunErrorTexts{kGunError};
const TextTable PileErrorTexts{kPileError};
const TextTable CardAuthTexts{kCardAuth};

// The row index is the TextVar number; each line's trailing comment gives the index of its first
// row. maxLength caps both what TextSlots::set keeps and what MonitorWriteVar writes. Some VPs
// appear in more than one row, e.g. 0x1080 at rows 6 and 16, so the prompt and the fault text
// write the same display field.
const std::array<TextVarRow, kTextVarCount> MonitorTextVarTable{{
    {0x1040, 20}, {0x1000, 10}, {0x1010, 10}, {0x1020, 20}, {0x1030, 20}, {0x1050, 20},  // 0
    {0x1080, 255}, {0x1100, 255}, {0x1250, 255}, {0x1280, 20}, {0x1290, 20}, {0x12A0, 20},  // 6
    {0x12B0, 20}, {0x12C0, 20}, {0x1310, 20}, {0x1320, 20}, {0x1080, 255}, {0x1500, 20},  // 12
    {0x1410, 20}, {0x1550, 20}, {0x1560, 20}, {0x1570, 20}, {0x1580, 20}, {0x1590, 20},  // 18
    {0x15A0, 20}, {0x15B0, 20}, {0x15C0, 20}, {0x15D0, 20}, {0x1600, 20}, {0x1610, 20},  // 24
    {0x1620, 20}, {0x0000, 30}, {0x1630, 20}, {0x1670, 20}, {0x1680, 20}, {0x1690, 20},  // 30
    {0x16A0, 20}, {0x16B0, 20}, {0x16C0, 20}, {0x16D0, 20}, {0x16E0, 20}, {0x1700, 20},  // 36
    {0x1710, 20}, {0x1720, 20}, {0x1790, 20}, {0x17A0, 20}, {0x17B0, 20}, {0x17C0, 20},  // 42
    {0x8000, 20}, {0x8010, 20}, {0x8020, 20}, {0x8030, 20}, {0x8060, 20}, {0x1840, 20},  // 48
    {0x1870, 20}, {0x1890, 20}, {0x18B0, 20}, {0x18C0, 20}, {0x18D0, 20}, {0x1830, 20},  // 54
    {0x18E0, 20}, {0x18F0, 20}, {0x1900, 20}, {0x17D0, 20}, {0x17E0, 20}, {0x17F0, 20},  // 60
    {0x1800, 20}, {0x1910, 255}, {0x1A20, 20}, {0x1A30, 20}, {0x1660, 20}, {0x1840, 20},  // 66
    {0x1850, 20}, {0x1860, 20}, {0x1870, 20}, {0x1880, 20}, {0x1890, 20}, {0x18A0, 20},  // 72
    {0x18B0, 20}, {0x18C0, 20}, {0x18D0, 20}, {0x18F0, 20}, {0x1900, 20}, {0x1910, 20},  // 78
    {0x1920, 20}, {0x1930, 20}, {0x1940, 20}, {0x1950, 20}, {0x1960, 20}, {0x1970, 20},  // 84
    {0x1980, 20}, {0x1990, 20}, {0x19A0, 20}, {0x19B0, 20}, {0x19C0, 20}, {0x19D0, 20},  // 90
    {0x19E0, 20}, {0x19F0, 255}, {0x1A10, 20}, {0x1A20, 20}, {0x3000, 20}, {0x3010, 20},  // 96
    {0x3020, 20}, {0x3030, 20}, {0x3040, 20}, {0x3050, 20}, {0x3060, 20}, {0x0000, 50},  // 102
    {0x2210, 10}, {0x2250, 20}, {0x6000, 255}, {0x6100, 255},  // 108
}};

const std::string& TextSlots::get(size_t index) const {
  static const std::string empty;
  // An out-of-range index reads a shared empty string instead of touching the array.
  return index < texts_.size() ? texts_[index] : empty;
}

void TextSlots::set(size_t index, std::string_view text) {
  // An out-of-range index changes nothing.
  if (index >= texts_.size()) return;
  size_t limit = MonitorTextVarTable[index].maxLength;
  // Truncation is by byte count: a 30-character pile number set into row 1 (limit 10) keeps only
  // its first 10 characters.
  texts_[index].assign(text.substr(0, std::min(text.size(), limit)));
}

void TextSlots::clear() {
  for (auto& text : texts_) text.clear();
}

void MonitorWriteVar(const TextSlots& slots, size_t index, uint32_t vp) {
  // An index past the table writes nothing.
  if (index >= kTextVarCount) return;
  const TextVarRow& row = MonitorTextVarTable[index];
  // kOwnVp picks the row's VP. Any other value is used as the VP, narrowed to 16 bits, while the
  // row's slot and maximum length still apply.
  uint16_t at = vp == kOwnVp ? row.vp : static_cast<uint16_t>(vp);
  MonitorWriteText(at, std::string_view(slots.get(index)), row.maxLength);
}

std::string_view masked(const char* field, size_t size) {
  // Every non-empty secret shows the same six asterisks, so neither its content nor its length
  // reaches the display; an empty one shows nothing.
  return strnlen(field, size) == 0 ? std::string_view() : std::string_view("******");
}

void MonitorRenderBindings(BindingList list, TextSlots& slots, const RenderContext& context) {
  for (const MonitorBinding& row : list) {
    switch (row.kind) {
      // A Text row with no source, or whose source returns nothing, keeps the slot as it was. The
      // slot is written in every case.
      case BindingKind::Text:
        if (row.text != nullptr) {
          if (auto text = row.text(context)) slots.set(row.target, *text);
        }
        MonitorWriteVar(slots, row.target);
        break;
      case BindingKind::Number: {
        uint32_t value = row.value != nullptr ? row.value(context) : 0;
        // A signed value goes out as the decimal text of its int32_t, so 0xFFFFFFFB is written as
        // "-5". Any other value goes out through MonitorWriteFloat with the row's decimals and
        // width.
        if (row.signedValue) {
          std::string text = std::to_string(static_cast<int32_t>(value));
          MonitorWriteText(row.target, std::string_view(text), row.width);
        } else {
          MonitorWriteFloat(row.target, value, row.decimals, row.width);
        }
        break;
      }
      case BindingKind::Choice:
        // The slot changes only when the row has both an index source and a table. The slot is
        // written either way.
        if (row.value != nullptr && row.table != nullptr) {
          slots.set(row.target, row.table->at(row.value(context)));
        }
        MonitorWriteVar(slots, row.target);
        break;
    }
  }
}

namespace {

// A text field of a record, up to its first zero.
template <size_t N>
std::string_view field(const char (&text)[N]) {
  // Stops at the first zero byte, or at N when the array holds none, so a full field without a
  // terminator is still read safely within its bounds.
  return std::string_view(text, strnlen(text, N));
}

using Ctx = RenderContext;
using Text = std::optional<std::string_view>;

// Row builders for the lists below. number() defaults to no decimals and width 10. choice() keeps
// a pointer to a table with static storage.
constexpr MonitorBinding text(uint16_t var, Text (*source)(const Ctx&)) {
  return {BindingKind::Text, var, source};
}
// The slot is written as other code left it; nothing here sets it.
constexpr MonitorBinding as_set(uint16_t var) { return {BindingKind::Text, var}; }
constexpr MonitorBinding number(uint16_t vp, uint32_t (*source)(const Ctx&), uint8_t decimals = 0,
                                uint16_t width = 10) {
  return {BindingKind::Number, vp, nullptr, source, nullptr, decimals, width};
}
constexpr MonitorBinding choice(uint16_t var, const TextTable& table, uint32_t (*index)(const Ctx&)) {
  return {BindingKind::Choice, var, nullptr, index, &table};
}

// Widens a one-byte setting into a table index.
uint32_t flag(uint8_t value) { return value; }

// Status rows: the network state, pile numbers, versions, time, climate, both gun statuses and the
// charge id. A null gunStatus becomes nothing, so that gun's slot keeps its earlier text.
const MonitorBinding kTimcallback[] = {
    choice(kVarNetStatus, NetStatusTexts, [](const Ctx& c) -> uint32_t { return c.netStatus; }),
    text(kVarPileNum1, [](const Ctx& c) -> Text { return field(c.conf.PileNum1); }),
    text(kVarPileNum2, [](const Ctx& c) -> Text { return field(c.conf.PileNum2); }),
    text(kVarBoardVersion,
         [](const Ctx&) -> Text {
           thread_local std::string shown;  // a copy: a staged image changes it on another thread
           shown = BoardVersionText.get();
           // The returned view points into the thread_local copy, so it stays valid after the
           // lambda returns, until the next call on the same thread.
           return shown;
         }),
    text(44, [](const Ctx& c) -> Text { return field(c.conf.DispVersion); }),
    text(kVarTime, [](const Ctx& c) -> Text { return c.timeText; }),
    text(kVarHumidity, [](const Ctx& c) -> Text { return c.humidityText; }),
    text(kVarTemperature, [](const Ctx& c) -> Text { return c.temperatureText; }),
    text(kVarGunStatusA, [](const Ctx& c) -> Text { return c.gunStatus[0] ? Text(c.gunStatus[0]) : std::nullopt; }),
    text(kVarGunStatusB, [](const Ctx& c) -> Text { return c.gunStatus[1] ? Text(c.gunStatus[1]) : std::nullopt; }),
    text(37, [](const Ctx& c) -> Text { return field(c.conf.ChargeId); }),
};

const MonitorBinding kRenderPapg[] = {
    text(98, [](const Ctx& c) -> Text { return c.enrolUid; }),
    // Four values that nothing in the station sets: they show 0.
    number(0x1060, [](const Ctx&) -> uint32_t { return 0; }, 5),
    number(0x1068, [](const Ctx&) -> uint32_t { return 0; }, 5),
    number(0x1070, [](const Ctx&) -> uint32_t { return 0; }, 5),
    number(0x1078, [](const Ctx&) -> uint32_t { return 0; }, 5),
};

// Live values of the selected gun. Wh and mA values get three decimals and the 0.01 V voltages get
// two, which is the number of decimal places each unit has below kWh, A and V.
const MonitorBinding kChargingRender[] = {
    number(0x1200, [](const Ctx& c) { return c.energy; }, 3),
    number(0x1208, [](const Ctx& c) { return c.voltage[0]; }, 2),
    number(0x1210, [](const Ctx& c) { return c.current[0]; }, 3),
    number(0x1218, [](const Ctx& c) { return c.voltage[1]; }, 2),
    number(0x1220, [](const Ctx& c) { return c.current[1]; }, 3),
    number(0x1228, [](const Ctx& c) { return c.voltage[2]; }, 2),
    number(0x1230, [](const Ctx& c) { return c.current[2]; }, 3),
    as_set(kVarGunLetter),
};

const MonitorBinding kScanCode[] = {as_set(kVarQrCode)};

// The fault text and the session totals. VP 0x1200 is the same energy field that charging_render
// writes.
const MonitorBinding kStopCharge[] = {
    as_set(kVarFault),
    number(0x1200, [](const Ctx& c) { return c.energy; }, 3),
    number(0x1240, [](const Ctx& c) { return c.stopCost; }, 4),
    number(0x1730, [](const Ctx& c) { return c.minutes; }, 0),
};

const MonitorBinding kInformationPrompt[] = {as_set(kVarPrompt)};
const MonitorBinding kFaultPrompt[] = {as_set(kVarFault)};
const MonitorBinding kFreeModeCardList[] = {
    choice(kVarCardText, FreeModeCardTexts, [](const Ctx& c) -> uint32_t { return c.bindCardWriteData; }),
};
const MonitorBinding kOtaProgress[] = {as_set(kVarProgress)};

// Each index is the raw setting. For GunNum 0, GunNum - 1u wraps to 4294967295 and shows an empty
// text instead of reading past the table.
const MonitorBinding kBasisset[] = {
    choice(102, AuthenticationTypeTexts, [](const Ctx& c) { return flag(c.conf.AuthenticationType); }),
    // "Mono" for one gun, "Duo" for two.
    choice(10, GunNumTexts, [](const Ctx& c) -> uint32_t { return c.conf.GunNum - 1u; }),
    choice(11, NetTypeTexts, [](const Ctx& c) { return flag(c.conf.NetType); }),
    choice(13, CardTypeTexts, [](const Ctx& c) { return flag(c.conf.CardType); }),
};

// Network and QR settings. The user and password are masked; the OCPP URL, APN and DNS address are
// shown as stored. Rows 72, 73 and 9 are written as their slots already hold them.
const MonitorBinding kNetworkSet[] = {
    text(70, [](const Ctx& c) -> Text { return field(c.conf.APN); }),
    choice(96, OnOffTexts, [](const Ctx& c) { return flag(c.conf.DhcpType); }),
    text(32, [](const Ctx& c) -> Text { return masked(c.conf.user, sizeof c.conf.user); }),
    text(8, [](const Ctx& c) -> Text { return field(c.conf.OcppURL); }),
    text(15, [](const Ctx& c) -> Text { return masked(c.conf.passwd, sizeof c.conf.passwd); }),
    text(71, [](const Ctx& c) -> Text { return field(c.conf.DNSAddr); }),
    as_set(72),
    as_set(73),
    as_set(9),
    text(kVarQrCode, [](const Ctx& c) -> Text { return field(c.conf.QRqodePrefix); }),
    text(110, [](const Ctx& c) -> Text { return field(c.conf.QRqodeID1); }),
    text(111, [](const Ctx& c) -> Text { return field(c.conf.QRqodeID2); }),
};

// Only a mask or nothing is shown; the operator password itself is never written to the display.
const MonitorBinding kPwdChange[] = {
    text(14, [](const Ctx& c) -> Text { return masked(c.conf.OpeartorPwd, sizeof c.conf.OpeartorPwd); }),
};

const MonitorBinding kAuthenticationMethod[] = {
    choice(103, OnOffTexts, [](const Ctx& c) { return flag(c.conf.Authentication_Method.Rfid_Mode_Enable); }),
    choice(104, OnOffTexts, [](const Ctx& c) { return flag(c.conf.Authentication_Method.Qr_Code_Mode_Enable); }),
    choice(105, OnOffTexts, [](const Ctx& c) { return flag(c.conf.Authentication_Method.Evm_Mode_Enable); }),
};

// The OCPP current limits are written as plain integers (no decimals, width 10), followed by the
// phase rotation text.
const MonitorBinding kPowerManagement[] = {
    number(0x2220, [](const Ctx& c) { return c.ocpp.LimitCurrentForCharger; }),
    number(0x2230, [](const Ctx& c) { return c.ocpp.LimitCurrentForConnectorA; }),
    number(0x2240, [](const Ctx& c) { return c.ocpp.LimitCurrentForConnectorB; }),
    text(109, [](const Ctx& c) -> Text { return field(c.ocpp.ConnectorPhaseRotation); }),
};

// The time zone holds -12..12 hours: written signed.
const MonitorBinding kTmieSet[] = {
    {BindingKind::Number, 0x2100, nullptr, [](const Ctx& c) { return c.conf.TimeZone; }, nullptr, 0, 20, true},
};

// The enrolment state (0 to 3 into BindCardTexts) and the UID of the card being enrolled.
const MonitorBinding kBindCardList[] = {
    choice(kVarCardText, BindCardTexts, [](const Ctx& c) -> uint32_t { return c.bindCardWriteData; }),
    text(98, [](const Ctx& c) -> Text { return c.enrolUid; }),
};

// OCPP settings split across three pages. Flags show through OnOffTexts (0 Inactif, 1 Active; any
// other value is empty), and numbers are plain integers.
const MonitorBinding kPage1[] = {
    choice(74, OnOffTexts, [](const Ctx& c) { return flag(c.ocpp.AllowOfflineTxForUnknownId); }),
    choice(75, OnOffTexts, [](const Ctx& c) { return flag(c.ocpp.AuthorizationCacheEnabled); }),
    choice(76, OnOffTexts, [](const Ctx& c) { return flag(c.ocpp.LocalAuthorizeOffline); }),
    choice(77, OnOffTexts, [](const Ctx& c) { return flag(c.ocpp.LocalPreAuthorize); }),
    choice(100, OnOffTexts, [](const Ctx& c) { return flag(c.ocpp.OcppFreeModeEnabled); }),
    text(101, [](const Ctx& c) -> Text { return field(c.ocpp.PredefinedCardID); }),
    number(0x18B0, [](const Ctx& c) { return c.ocpp.MeterValueSampleInterval; }),
    text(79, [](const Ctx& c) -> Text { return field(c.ocpp.MeterValuesAlignedData); }),
    text(80, [](const Ctx& c) -> Text { return field(c.ocpp.MeterValuesSampledData); }),
};

const MonitorBinding kPage2[] = {
    number(0x18F0, [](const Ctx& c) { return c.ocpp.MaxEnergyOnInvalidId; }),
    number(0x1920, [](const Ctx& c) { return c.ocpp.TransactionMessageAttempts; }),
    number(0x1930, [](const Ctx& c) { return c.ocpp.TransactionMessageRetryInterval; }),
    number(0x1940, [](const Ctx& c) { return c.ocpp.BlinkRepeat; }),
    number(0x1950, [](const Ctx& c) { return c.ocpp.LightIntensity; }),
    choice(82, OnOffTexts, [](const Ctx& c) { return flag(c.ocpp.StopTransactionOnEVSideDisconnect); }),
    choice(83, OnOffTexts, [](const Ctx& c) { return flag(c.ocpp.StopTransactionOnInvalidId); }),
    choice(99, OnOffTexts, [](const Ctx& c) { return flag(c.ocpp.AuthenticationFirst); }),
};

const MonitorBinding kPage3[] = {
    number(0x1960, [](const Ctx& c) { return c.ocpp.WebSocketPingInterval; }),
    number(0x1970, [](const Ctx& c) { return c.ocpp.ClockAlignedDataInterval; }),
    number(0x1980, [](const Ctx& c) { return c.ocpp.MinimumStatusDuration; }),
    number(0x19A0, [](const Ctx& c) { return c.ocpp.ResetRetries; }),
    number(0x19D0, [](const Ctx& c) { return c.ocpp.ConnectionTimeOut; }),
    choice(91, OnOffTexts, [](const Ctx& c) { return flag(c.ocpp.UnlockConnectorOnEVSideDisconnect); }),
    text(93, [](const Ctx& c) -> Text { return field(c.ocpp.StopTxnAlignedData); }),
    text(94, [](const Ctx& c) -> Text { return field(c.ocpp.StopTxnSampledData); }),
};

}  // namespace

// Each name is a span over one array above. Callers pick the lists for a page and pass each one to
// MonitorRenderBindings.
const BindingList timcallback{kTimcallback};
const BindingList render_papg{kRenderPapg};
const BindingList charging_render{kChargingRender};
const BindingList ScanCode{kScanCode};
const BindingList stop_charge{kStopCharge};
const BindingList informationprompt{kInformationPrompt};
const BindingList faultprompt{kFaultPrompt};
const BindingList free_mode_card{kFreeModeCardList};
const BindingList monitor_ota_progress_prompt{kOtaProgress};
const BindingList basisset{kBasisset};
const BindingList networkSet{kNetworkSet};
const BindingList pwdchange{kPwdChange};
const BindingList authentication_method{kAuthenticationMethod};
const BindingList powerManagement_bindings{kPowerManagement};
const BindingList tmie_set{kTmieSet};
const BindingList bind_card{kBindCardList};
const BindingList page1_bindings{kPage1};
const BindingList page2_bindings{kPage2};
const BindingList page3_bindings{kPage3};
