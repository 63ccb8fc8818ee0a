// What the display shows and where: its text tables, the 112 text
// variables (each a VP and a maximum length), the binding lists that map
// station values onto variables, and the renderer that writes a list.
//
// Each text variable shows the text of its slot. The slots belong to
// MonitorTask: only its thread sets and writes them. A binding either sets
// the slot from its source and writes it, or writes a number at a VP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/ocpp_client_config.h"
#include "storage/parameter_conf.h"

// A table of texts chosen by an index.
struct TextTable {
  std::span<const char* const> texts;
  uint8_t count() const { return static_cast<uint8_t>(texts.size()); }
  // The text at the index, or "" at or beyond the count.
  const char* at(uint32_t index) const { return index < texts.size() ? texts[index] : ""; }
};

extern const TextTable NetTypeTexts;
extern const TextTable OnOffTexts;
extern const TextTable AuthenticationTypeTexts;
extern const TextTable GunNumTexts;
extern const TextTable CardTypeTexts;
extern const TextTable GunLetterTexts;
extern const TextTable FreeModeCardTexts;
extern const TextTable BindCardTexts;
extern const TextTable NetStatusTexts;
extern const TextTable GunStatusTexts;
extern const TextTable GunErrorTexts;
extern const TextTable PileErrorTexts;
extern const TextTable CardAuthTexts;

// Notices shown on page 9 (the ones the station uses).
namespace notice {
inline constexpr const char* kCheckPlug = "Verifiez le branchement de la fiche";
inline constexpr const char* kAdminPassword = "Saisissez le mot de passe admin";
inline constexpr const char* kCardRefused = "RFID non reconnu, reessayez";
inline constexpr const char* kWrongPassword = "Mot de passe incorrect";
inline constexpr const char* kBadFormat = "Format incorrect";
inline constexpr const char* kSectorLength =
    "Longueur incorrecte (12 chiffres secteur RFID, 8 chiffres m.d.p. utilisateur)";
inline constexpr const char* kUpgrading = "Mise a jour, patientez";
inline constexpr const char* kCardNumberLength = "Longueur du numero RFID incorrecte";
inline constexpr const char* kSaving = "Enregistrement, patientez";
inline constexpr const char* kUpgradeDone = "MAJ reussie";
inline constexpr const char* kUpgradeFailed = "Echec MAJ";
}  // namespace notice

inline constexpr size_t kTextVarCount = 112;
// A VP argument that means the row's own VP.
inline constexpr uint32_t kOwnVp = 0xFFFFFFFFu;

struct TextVarRow {
  uint16_t vp;
  uint8_t maxLength;
};
extern const std::array<TextVarRow, kTextVarCount> MonitorTextVarTable;

// Text variable numbers with a meaning of their own.
enum TextVar : uint8_t {
  kVarBoardVersion = 0,
  kVarPileNum1 = 1,
  kVarPileNum2 = 2,
  kVarGunStatusA = 3,
  kVarGunStatusB = 4,
  kVarNetStatus = 5,
  kVarPrompt = 6,
  kVarQrCode = 7,
  kVarFault = 16,
  kVarTime = 17,
  kVarGunLetter = 18,
  kVarSerial = 39,
  kVarTemperature = 63,
  kVarHumidity = 64,
  kVarCardText = 97,
  kVarProgress = 108,
};

// The texts the variables show (MonitorTask only).
class TextSlots {
 public:
  const std::string& get(size_t index) const;
  // Sets the slot, cut to the row's maximum length.
  void set(size_t index, std::string_view text);
  void clear();

 private:
  std::array<std::string, kTextVarCount> texts_;
};

// Writes the slot's text at the row's VP (or at `vp` when it is not kOwnVp).
void MonitorWriteVar(const TextSlots& slots, size_t index, uint32_t vp = kOwnVp);

// What the bindings read, gathered once per write.
struct RenderContext {
  RenderContext(const PARAMETER_STRUCT& c, const OCPP_CONFIG_STRUCT& o) : conf(c), ocpp(o) {}
  const PARAMETER_STRUCT& conf;
  const OCPP_CONFIG_STRUCT& ocpp;
  uint8_t netStatus = 0;
  uint8_t bindCardWriteData = 0;
  uint8_t gunCount = 2;
  // A gun's status text; nullptr: the slot keeps its text.
  const char* gunStatus[2] = {nullptr, nullptr};
  std::string timeText;
  std::string temperatureText;
  std::string humidityText;
  std::string enrolUid;
  // The selected gun's values ("charging_render", "stop_charge").
  uint32_t energy = 0;  // Wh
  uint32_t stopCost = 0;
  uint32_t minutes = 0;
  uint32_t voltage[3] = {};  // 0.01 V
  uint32_t current[3] = {};  // mA
};

enum class BindingKind : uint8_t { Text = 0, Number = 1, Choice = 3 };

struct MonitorBinding {
  BindingKind kind;
  uint16_t target;  // text variable (Text, Choice) or VP (Number)
  // Text: the text, or nothing to keep the slot as set. nullptr: as set.
  std::optional<std::string_view> (*text)(const RenderContext&) = nullptr;
  // Number: the value; Choice: the index. nullptr for Choice: as set.
  uint32_t (*value)(const RenderContext&) = nullptr;
  const TextTable* table = nullptr;
  uint8_t decimals = 0;
  uint16_t width = 10;
  bool signedValue = false;  // Number: the value is an int32_t, written as such
};

using BindingList = std::span<const MonitorBinding>;

// The lists, by their names.
extern const BindingList timcallback;
extern const BindingList render_papg;
extern const BindingList charging_render;
extern const BindingList ScanCode;
extern const BindingList stop_charge;
extern const BindingList informationprompt;
extern const BindingList faultprompt;
extern const BindingList free_mode_card;
extern const BindingList monitor_ota_progress_prompt;
extern const BindingList basisset;
extern const BindingList networkSet;
extern const BindingList pwdchange;
extern const BindingList authentication_method;
extern const BindingList powerManagement_bindings;
extern const BindingList tmie_set;
extern const BindingList bind_card;
extern const BindingList page1_bindings;
extern const BindingList page2_bindings;
extern const BindingList page3_bindings;

// Writes the rows of a list in order.
void MonitorRenderBindings(BindingList list, TextSlots& slots, const RenderContext& context);

// What a secret field shows: a mask when it holds anything, else nothing.
std::string_view masked(const char* field, size_t size);
