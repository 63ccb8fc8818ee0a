// The phase rotation of each connector ("ConnectorPhaseRotation", e.g.
// "0.RST,1.STR,2.RST"): which grid phase feeds each connector's first
// conductor. The station checks and reports the key; the two guns share
// the station limit whatever it says (load_balance.h).
#pragma once

#include <array>
#include <cstdint>

enum class PhaseRotation : uint32_t {
  R = 0, S = 1, T = 2, RST = 3, RTS = 4, SRT = 5, STR = 6, TRS = 7, TSR = 8,
  NotApplicable = 9,
  Unknown = 10,
};

// Exact, case-sensitive: "R" .. "TSR", "NOTAPPLICABLE"; anything else Unknown.
PhaseRotation phaseRotationFromString(const char* text);
// The same texts back; "UNKNOWN" for Unknown.
const char* phaseRotationToString(PhaseRotation code);

struct ConnectorPhaseEntry {
  uint16_t connectorId = 0;
  PhaseRotation code = PhaseRotation::R;
};
// Entry n belongs to connector n (0 = the station); the guns use entry 1
// and entry 2.
using PhaseRotationTable = std::array<ConnectorPhaseEntry, 5>;

// 1 when the text is valid, else 0. With a table, also fills it: a valid
// list sets the entries it names and keeps the others; "NOTAPPLICABLE"
// (any case) sets every entry to NotApplicable; a broken list sets every
// entry to the code of its first item as far as it was read ("RST" alone
// gives RST everywhere, "1.RST,2.RST" gives Unknown everywhere). At most
// 39 characters are read.
int parseConnectorPhaseRotation(const char* text, PhaseRotationTable* apply);
