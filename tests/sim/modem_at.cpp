/*
 * Emulates the modem's AT port. on_readable splits the incoming bytes into CR-ended lines, logs
 * each non-empty line and writes back what reply_to gives. Four queries take their replies from
 * replies_, which "modem reply" rewrites or erases. "modem log" and "modem clear" read and reset
 * the list of received lines.
 */
#include "sim/modem_at.h"

#include <unistd.h>

namespace sim {
namespace {

constexpr const char* kUsage =
    "error: usage modem reply qeng|qccid|cimi|cgcontrdp TEXT|none | modem log | modem clear";

// The query a command line asks, "" for any other command.
std::string query_of(const std::string& command) {
  if (command == "AT+QENG=\"servingcell\"") return "qeng";
  if (command == "AT+QCCID") return "qccid";
  if (command == "AT+CIMI") return "cimi";
  if (command == "AT+CGCONTRDP") return "cgcontrdp";
  return {};
}

}  // namespace

std::string unescape_reply(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as is; any other escaped
    // character, such as a second backslash, stands for itself.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 's': out += ' '; break;
      default: out += text[i]; break;
    }
  }
  return out;
}

ModemAt::ModemAt(PtyLink& port, SimLoop& loop, ControlServer& control) : port_(port) {
  replies_["qeng"] =
      "AT+QENG=\"servingcell\"\r\r\n+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",460,00,"
      "1A2B3C4,123,1650,3,5,5,1234,-95,-10,-65,15,20\r\n\r\nOK\r\n";
  replies_["qccid"] = "AT+QCCID\r\r\n+QCCID: 89860012345678901234\r\n\r\nOK\r\n";
  replies_["cimi"] = "AT+CIMI\r\r\n460001234567890\r\n\r\nOK\r\n";
  replies_["cgcontrdp"] =
      "AT+CGCONTRDP\r\r\n+CGCONTRDP: 1,5,cmnet,10.170.3.25.255.255.255.252,10.170.3.26,"
      "211.136.17.107,211.136.20.203\r\n\r\nOK\r\n";
  loop.watch(port_.master(), [this] { on_readable(); });
  control.add("modem", [this](const CommandWords& w) { return this->control(w); });
}

std::optional<std::string> ModemAt::reply_to(const std::string& command) const {
  std::string query = query_of(command);
  // Any other line is echoed and answered OK only when it is exactly "AT", else ERROR, so such
  // lines always get an answer.
  if (query.empty()) return command + "\r\r\n" + (command == "AT" ? "OK" : "ERROR") + "\r\n";
  auto it = replies_.find(query);
  // A query whose reply was erased with "none" gets no answer at all.
  if (it == replies_.end()) return std::nullopt;
  return it->second;
}

void ModemAt::on_readable() {
  char buffer[512];
  ssize_t n;
  while ((n = read(port_.master(), buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<size_t>(n));
  size_t end;
  while ((end = pending_.find('\r')) != std::string::npos) {
    std::string command = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    // Strips the LF and blanks left over from a CR LF ending of the previous line, so for
    // "AT\r\nAT+CIMI\r" the second line becomes "AT+CIMI". An unfinished line stays in pending_
    // for the next read.
    command.erase(0, command.find_first_not_of("\n "));
    if (command.empty()) continue;
    received_.push_back(command);
    if (auto reply = reply_to(command)) {
      ssize_t written = write(port_.master(), reply->data(), reply->size());
      (void)written;
    }
  }
}

std::string ModemAt::control(const CommandWords& w) {
  if (w.size() == 2 && w[1] == "log") {
    std::string log;
    for (const auto& command : received_) log += (log.empty() ? "" : "|") + command;
    return log.empty() ? "none" : log;
  }
  if (w.size() == 2 && w[1] == "clear") {
    received_.clear();
    return "ok";
  }
  if (w.size() >= 4 && w[1] == "reply" &&
      (w[2] == "qeng" || w[2] == "qccid" || w[2] == "cimi" || w[2] == "cgcontrdp")) {
    // Only a lone "none" erases the reply. The words of any other reply are rejoined with single
    // spaces and then unescaped, so "\r\n" written in the text becomes CR LF.
    if (w.size() == 4 && w[3] == "none") {
      replies_.erase(w[2]);
      return "ok";
    }
    std::string text;
    for (size_t i = 3; i < w.size(); ++i) text += (i > 3 ? " " : "") + w[i];
    replies_[w[2]] = unescape_reply(text);
    return "ok";
  }
  return kUsage;
}

}  // namespace sim
