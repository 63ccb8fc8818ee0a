// The 4G modem's AT port "USB2": the serving cell, the SIM's ICCID, the
// subscriber's IMSI and the name servers of the data connection, asked on
// every network pass while wwan0 has an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "board/serial_link.h"
#include "core/guarded_text.h"
#include "core/lasting_state.h"

// Read by the OCPP session for the BootNotification, as whole copies.
extern GuardedText<30> ModemIccid;
extern GuardedText<30> ModemImsi;

enum QengState : int32_t { QENG_SEARCH = 0, QENG_NOCONN = 1, QENG_LIMSRV = 2, QENG_CONNECTED = 3, QENG_STATE_INVALID = 4 };
enum QengMode : int32_t {
  QENG_GSM = 0,
  QENG_WCDMA = 1,
  QENG_LTE = 2,
  QENG_CDMA = 3,
  QENG_TDSCDMA = 5,
  QENG_MODE_INVALID = 6,
};

// The serving cell as the modem last reported it. Each mode's scan fills
// the three common fields and then its own block; fields the scan cannot
// read keep their previous values. Hexadecimal fields keep their 32 bits.
struct QengServingCellRecord {
  int32_t state = 0;
  int32_t mode = 0;
  int32_t common[3] = {};
  int32_t gsm[21] = {};
  int32_t wcdma[11] = {};
  int32_t lte[11] = {};
  int32_t cdma[5] = {};
  int32_t tdscdma[5] = {};
  char duplex[30] = {};  // LTE: "TDD" or "FDD"
};
// A copy of the serving cell as the network task last read it (any
// thread).
QengServingCellRecord qeng_serving_cell();

inline constexpr size_t kModemReplySize = 256;  // each reply is read as at most 255 bytes

// Copies the next comma-separated field (at most size - 1 characters, its
// quotes removed) and moves the cursor past its separator. 0, or -1 when
// the cursor is empty or no separator follows.
int next_csv_field(const char** cursor, char* destination, size_t size);
// "SEARCH" 0, "NOCONN" 1, "LIMSRV" 2, "CONNECTED" 3, else 4.
int qeng_state_from_text(const char* text);
// "GSM" 0, "WCDMA" 1, "LTE" 2, "CDMA" 3, "TDSCDMA" 5, else 6.
int qeng_mode_from_text(const char* text);

// Parses a +QENG="servingcell" reply into the record: 0, or -1.
int parse_qeng_servingcell(const char* reply, QengServingCellRecord* record);
// The ICCID after "+QCCID:", from the first 59 characters: 1 found, 0 not.
int parse_qccid(const char* reply, char* destination, size_t size = 30);
// The IMSI: the first line of 5 to 15 digits in the first 59 characters
// that is not the command's echo. 1 found, 0 not.
int parse_cimi(const char* reply, char* destination, size_t size = 30);
// Writes the name servers of a +CGCONTRDP reply into "/etc/resolv.conf"
// when they are valid and the file differs.
void update_resolv_conf(const char* reply);

// The query sequence's state across passes, owned by the network manager
// (NETTask): the AT port's link, which backs off while the port fails,
// and what was last reported, so that a pass that finds what the last one
// found says nothing.
struct ModemQueries {
  SerialLink port{"modem AT port", "USB2", 115200};
  // Per query: whether a reply came, told from the first pass on.
  LastingState answering[4] = {LastingState::unknown(), LastingState::unknown(), LastingState::unknown(),
                               LastingState::unknown()};
  std::optional<std::string> iccid;        // the ICCID reported, "" for none found
  std::optional<std::string> imsi;         // the IMSI reported, "" for none found
  std::string servingCellReply;            // the serving-cell reply parsed last
};

// Opens "USB2" (unless its link waits out a backoff), runs the four
// queries in order, fills the serving cell, ModemIccid and ModemImsi,
// updates the name-server file, and closes it. A port that fails ends the
// sequence (the link logs it once per episode). Each reply's size, the
// ICCID and IMSI found or not, and the serving cell's parse are logged
// only when they differ from the last pass's.
void modem_query_sequence(ModemQueries& state);
