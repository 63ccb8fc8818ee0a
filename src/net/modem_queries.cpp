/*
 * Sends the modem's four AT queries over a serial link and turns the replies into the serving-cell
 * record, the ICCID and IMSI texts, and the name-server file. modem_query_sequence sends each
 * command through query, which writes it and reads one reply into a zeroed fixed buffer, and then
 * hands the reply to its parser. The serving cell is a mutex-guarded global that readers copy,
 * while ModemIccid and ModemImsi are guarded texts. ModemQueries carries what was last logged
 * across passes, so a repeated result stays quiet. The parsers work on any reply text and do not
 * touch the port.
 */
#include "net/modem_queries.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "board/serial_link.h"
#include "core/logger.h"
#include "net/network_interface.h"

GuardedText<30> ModemIccid;
GuardedText<30> ModemImsi;
namespace {

// The serving cell: written by the network task, read as copies.
class ServingCell {
 public:
  // Returns a copy taken under the lock, so a reader never sees a record that is half written.
  QengServingCellRecord get() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  void set(const QengServingCellRecord& record) {
    std::lock_guard lock(mutex_);
    record_ = record;
  }

 private:
  mutable std::mutex mutex_;
  QengServingCellRecord record_;
};
ServingCell g_servingCell;

constexpr size_t kAnswerWindow = 59;  // ICCID and IMSI are looked for only here
constexpr size_t kMaxServerText = 15;
// A resolv.conf text longer than this many bytes is not written.
constexpr size_t kMaxResolvContent = 191;
// The timeout in milliseconds passed to UART_ReadTimeout for each reply.
constexpr uint32_t kReplySilenceMs = 20;

// Reads up to kinds.size() numbers separated by commas, 'X' hexadecimal and
// 'd' decimal, as a scan pattern does: it stops at the first field it
// cannot read. Returns the count read.
int scan_fields(const char* text, std::string_view kinds, const std::vector<int32_t*>& outs) {
  const char* p = text;
  int count = 0;
  for (size_t i = 0; i < kinds.size() && i < outs.size(); ++i) {
    if (i > 0) {
      // Every field after the first must follow a comma directly; blanks are skipped only after
      // the comma.
      if (*p != ',') break;
      ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    char* end = nullptr;
    // Hexadecimal fields are read unsigned and then cut to 32 bits, so "FFFFFFFF" is stored as -1
    // with all its bits kept.
    long long value = kinds[i] == 'X' ? static_cast<long long>(std::strtoull(p, &end, 16))
                                      : std::strtoll(p, &end, 10);
    // At the first unreadable field the scan stops, and every later target keeps its previous
    // value.
    if (end == p) break;
    *outs[i] = static_cast<int32_t>(static_cast<uint32_t>(value));
    p = end;
    ++count;
  }
  return count;
}

// The common fields followed by a mode's block, in scan order.
std::vector<int32_t*> targets(QengServingCellRecord& r, int32_t* block, size_t blockSize) {
  // The kinds string has one letter per target: CDMA's "XddXdddd" covers the 3 common fields and
  // then its 5-field block.
  std::vector<int32_t*> outs = {&r.common[0], &r.common[1], &r.common[2]};
  for (size_t i = 0; i < blockSize; ++i) outs.push_back(block + i);
  return outs;
}

// The lines of the first 59 characters; a line that the window cuts off
// is left out, so a cut answer is never taken for a whole one.
std::vector<std::string> window_lines(const char* reply) {
  // Measuring up to one character past the window shows whether the reply runs beyond it.
  size_t length = strnlen(reply, kAnswerWindow + 1);
  bool cut = length > kAnswerWindow;
  std::string window(reply, cut ? kAnswerWindow : length);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= window.size()) {
    size_t end = window.find('\n', start);
    if (end == std::string::npos) {
      // A final piece without a newline is kept only when the whole reply fitted in the window.
      if (!cut && start < window.size()) lines.push_back(window.substr(start));
      break;
    }
    lines.push_back(window.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string strip_trailing(std::string text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.pop_back();
  return text;
}

std::string skip_blanks(const std::string& text, size_t from = 0) {
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
  return text.substr(from);
}

void copy_out(const std::string& text, char* destination, size_t size) {
  std::snprintf(destination, size, "%s", text.c_str());
}

// True when `value` differs from what was reported last (nothing reported
// yet counts as different); it is then the last.
template <class T>
bool changed(std::optional<T>& last, const T& value) {
  // An empty optional never equals a value, so the first report always counts as changed.
  if (last == value) return false;
  last = value;
  return true;
}

// A value a parser found goes into its record; found or not, it is logged
// when that differs from the last report.
void take_found(bool found, const char* text, GuardedText<30>& record, std::optional<std::string>& said,
                const char* name, const char* missing) {
  // When nothing is found, the record keeps its old text; only the logged value becomes "".
  if (found) record.set(text);
  if (!changed(said, std::string(found ? text : ""))) return;
  if (found) {
    LOGD("提取的 %s 是: %s", name, text);
  } else {
    LOGD("%s", missing);
  }
}

// Sends query number `index` and reads its reply into a zeroed buffer; the
// reply's size is logged when whether one came changed. -1 once the port
// has failed.
int query(ModemQueries& q, int index, const char* command, char (&reply)[kModemReplySize]) {
  // Zeroing keeps the reply NUL-terminated, because at most kModemReplySize - 1 bytes are read
  // into it.
  std::memset(reply, 0, sizeof reply);
  UartPort& port = q.port.port();
  // A port already marked lost is not written to.
  if (port.lostError != 0 ||
      UART_Write(&port, reinterpret_cast<const uint8_t*>(command), std::strlen(command)) != 0) {
    return -1;
  }
  int received = UART_ReadTimeout(&port, kReplySilenceMs, reinterpret_cast<uint8_t*>(reply),
                                  kModemReplySize - 1);
  if (received < 0) return -1;
  // The size is logged only when this query's answering state reports a change, such as the first
  // empty reply after replies came.
  if (q.answering[index].see(received > 0) != LastingState::Change::None) LOGD("接收到数据%d", received);
  return received;
}

}  // namespace

int next_csv_field(const char** cursor, char* destination, size_t size) {
  if (cursor == nullptr || *cursor == nullptr || **cursor == '\0' || destination == nullptr || size == 0) {
    return -1;
  }
  const char* start = *cursor;
  // A leading quote is skipped, so the field starts at its first character.
  if (*start == '"') ++start;
  const char* separator = std::strchr(start, ',');
  // With no comma left, the closing quote ends the field: a final "\"FDD\"" gives FDD.
  if (separator == nullptr) separator = std::strchr(start, '"');
  if (separator == nullptr) return -1;
  size_t length = static_cast<size_t>(separator - start);
  // For "\"LTE\",..." the length up to the comma is 4 and includes the closing quote, which is
  // dropped here, giving "LTE".
  if (length > 0 && start[length - 1] == '"') --length;
  // Longer fields are cut to fit, and the cursor still moves past the whole field.
  if (length > size - 1) length = size - 1;
  std::memcpy(destination, start, length);
  destination[length] = '\0';
  *cursor = separator + 1;
  return 0;
}

int qeng_state_from_text(const char* text) {
  if (text == nullptr) return QENG_STATE_INVALID;
  if (std::strcmp(text, "SEARCH") == 0) return QENG_SEARCH;
  if (std::strcmp(text, "NOCONN") == 0) return QENG_NOCONN;
  if (std::strcmp(text, "LIMSRV") == 0) return QENG_LIMSRV;
  if (std::strcmp(text, "CONNECTED") == 0) return QENG_CONNECTED;
  return QENG_STATE_INVALID;
}

int qeng_mode_from_text(const char* text) {
  if (text == nullptr) return QENG_MODE_INVALID;
  if (std::strcmp(text, "GSM") == 0) return QENG_GSM;
  if (std::strcmp(text, "WCDMA") == 0) return QENG_WCDMA;
  if (std::strcmp(text, "LTE") == 0) return QENG_LTE;
  if (std::strcmp(text, "CDMA") == 0) return QENG_CDMA;
  if (std::strcmp(text, "TDSCDMA") == 0) return QENG_TDSCDMA;
  return QENG_MODE_INVALID;
}

int parse_qeng_servingcell(const char* reply, QengServingCellRecord* record) {
  if (reply == nullptr || record == nullptr) {
    LOGD("Error: Invalid input parameters.");
    return -1;
  }
  const char* p = std::strstr(reply, "+QENG:");
  if (p == nullptr) {
    LOGD("Error: '+QENG:' not found in the string.");
    return -1;
  }
  static constexpr char kServingCell[] = "\"servingcell\",";
  p = std::strstr(p, kServingCell);
  if (p == nullptr) {
    LOGD("Error: 'servingcell' not found in the string.");
    return -1;
  }
  // Moves p past the prefix to the state field.
  p += sizeof kServingCell - 1;

  char state[30] = {};
  if (next_csv_field(&p, state, sizeof state) != 0) {
    LOGD("Error: No state found.");
    return -1;
  }
  int stateValue = qeng_state_from_text(state);
  LOGD("Parsed State: %s, Enum Value: %d", state, stateValue);
  // SEARCH is refused like an unknown state, and the record keeps its previous state.
  if (stateValue == QENG_SEARCH || stateValue == QENG_STATE_INVALID) {
    LOGD("Error: Invalid state value.");
    return -1;
  }
  // The state is stored before the mode is checked, so a reply with a bad mode still updates the
  // state.
  record->state = stateValue;

  char mode[30] = {};
  if (next_csv_field(&p, mode, sizeof mode) != 0) {
    LOGD("Error: No network mode found.");
    return -1;
  }
  int modeValue = qeng_mode_from_text(mode);
  LOGD("Parsed Mode: %s, Enum Value: %d", mode, modeValue);
  if (modeValue == QENG_MODE_INVALID) {
    LOGD("Error: Invalid network mode value.");
    return -1;
  }
  record->mode = modeValue;

  QengServingCellRecord& r = *record;
  switch (modeValue) {
    case QENG_GSM:
      // The count read is not checked: a partial scan still returns 0, and unread fields keep
      // their old values.
      scan_fields(p, "XddXdddddddddddddddddddd", targets(r, r.gsm, std::size(r.gsm)));
      break;
    case QENG_WCDMA:
      scan_fields(p, "XddXdddddddddd", targets(r, r.wcdma, std::size(r.wcdma)));
      break;
    case QENG_LTE: {
      char duplex[30] = {};
      if (next_csv_field(&p, duplex, sizeof duplex) != 0) {
        LOGD("Error: No network mode type found (TDD/FDD).");
        return -1;
      }
      // The local buffer is zero-filled and has the same size, so the copy stays terminated.
      std::memcpy(r.duplex, duplex, sizeof r.duplex);
      LOGD("Network Mode Type (TDD/FDD): %s", r.duplex);
      scan_fields(p, "ddXddddddddddd", targets(r, r.lte, std::size(r.lte)));
      break;
    }
    case QENG_CDMA:
      scan_fields(p, "XddXdddd", targets(r, r.cdma, std::size(r.cdma)));
      break;
    // Only TDSCDMA reaches this branch, because an invalid mode has already returned.
    default:
      scan_fields(p, "XddXdddd", targets(r, r.tdscdma, std::size(r.tdscdma)));
      break;
  }
  return 0;
}

int parse_qccid(const char* reply, char* destination, size_t size) {
  if (reply == nullptr || destination == nullptr || size == 0) return 0;
  for (const auto& line : window_lines(reply)) {
    auto at = line.find("+QCCID:");
    if (at == std::string::npos) continue;
    // The ICCID starts after the seven characters of "+QCCID:" and its blanks, and is cut to 29
    // characters.
    std::string iccid = skip_blanks(line, at + 7).substr(0, 29);
    iccid = strip_trailing(iccid);
    // A marker with nothing after it ends the search as not found, without looking at later lines.
    if (iccid.empty()) return 0;
    copy_out(iccid, destination, size);
    return 1;
  }
  return 0;
}

int parse_cimi(const char* reply, char* destination, size_t size) {
  if (reply == nullptr || destination == nullptr || size == 0) return 0;
  for (const auto& line : window_lines(reply)) {
    // The echoed command line is skipped, because it contains no digits-only text anyway but could
    // come first.
    if (line.find("AT+CIMI") != std::string::npos) continue;
    std::string imsi = strip_trailing(skip_blanks(line));
    bool digits = !imsi.empty() &&
                  std::all_of(imsi.begin(), imsi.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    // Only a line of 5 to 15 digits counts, so "OK" and the blank lines between are passed over.
    if (digits && imsi.size() >= 5 && imsi.size() <= 15) {
      copy_out(imsi, destination, size);
      return 1;
    }
  }
  return 0;
}

void update_resolv_conf(const char* reply) {
  if (reply == nullptr) return;
  const char* p = std::strstr(reply, "+CGCONTRDP:");
  if (p == nullptr) return;
  p += std::strlen("+CGCONTRDP:");
  // Only the rest of the marker's line is used, at most 255 characters of it.
  std::string line(p, std::min<size_t>(std::strcspn(p, "\r\n"), 255));

  std::vector<std::string> fields;
  size_t start = 0;
  // At most seven fields are split; fields 5 and 6 are taken as the primary and secondary servers.
  while (fields.size() < 7) {
    size_t comma = line.find(',', start);
    fields.push_back(skip_blanks(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (fields.size() < 6) return;
  // A server longer than 15 characters is not an address; cutting it
  // could turn it into a different valid one.
  auto usable = [](const std::string& text) { return text.size() <= kMaxServerText && net_valid_ipv4(text); };
  std::string primary = fields[5];
  std::string secondary = fields.size() >= 7 ? fields[6] : std::string();
  // An unusable primary leaves the file unchanged, while an unusable secondary is only dropped.
  if (!usable(primary)) return;
  if (!usable(secondary)) secondary.clear();

  std::string content = "nameserver " + primary + "\n";
  if (!secondary.empty()) content += "nameserver " + secondary + "\n";
  if (primary != "8.8.8.8" && secondary != "8.8.8.8") content += "nameserver 8.8.8.8\n";
  if (content.size() > kMaxResolvContent) return;

  // An unchanged file is not rewritten.
  if (read_resolv_conf() == content) return;
  if (write_resolv_conf(content) != 0) LOGW("resolv.conf could not be written");
}

QengServingCellRecord qeng_serving_cell() { return g_servingCell.get(); }

void modem_query_sequence(ModemQueries& q) {
  // The port is not ready, for example while its link backs off, so this pass does nothing.
  if (!q.port.ready()) return;
  char reply[kModemReplySize];

  // The same reply parses to the same record: it is not parsed (nor its
  // parse logged) again.
  if (query(q, 0, "AT+QENG=\"servingcell\"\r", reply) > 0 && q.servingCellReply != reply) {
    q.servingCellReply = reply;
    // Fields the reply cannot give keep their values.
    QengServingCellRecord cell = g_servingCell.get();
    // The parse result is not checked: a failed parse stores whatever fields it had already filled
    // in.
    parse_qeng_servingcell(reply, &cell);
    g_servingCell.set(cell);
  }

  char text[30] = {};
  // A reply of zero bytes still goes to the parser, so a silent modem is reported as not found.
  if (query(q, 1, "AT+QCCID\r", reply) >= 0) {
    take_found(parse_qccid(reply, text, sizeof text), text, ModemIccid, q.iccid, "QCCID", "未找到 QCCID。");
  }
  if (query(q, 2, "AT+CIMI\r", reply) >= 0) {
    take_found(parse_cimi(reply, text, sizeof text), text, ModemImsi, q.imsi, "CIMI", "未找到 CIMI");
  }

  if (query(q, 3, "AT+CGCONTRDP\r", reply) >= 0) update_resolv_conf(reply);
  // Whether the port closes after this pass is left to end_turn.
  if (q.port.end_turn()) q.port.close();
}
