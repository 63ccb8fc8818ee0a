/*
 * Runs the link to the PLC boards of up to two guns. Each 10 ms task pass reads every gun's port
 * into its ring and parses the frames into PLC_HandleMessage, which stores the data and raises got
 * flags under g_mutex. PLC_ServerSta then runs each gun's session state machine, which consumes
 * those flags and compares tick counters, bumped by a 10 ms timer, with its periods. Each step
 * decides under g_mutex into StepActions, and carry_out logs, sets the CP duty and sends only
 * after the lock is released.
 */
#include "board/plc_link.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "board/adc_measure.h"
#include "board/cp_pwm.h"
#include "board/gpio.h"
#include "board/serial_link.h"
#include "core/gun_events.h"
#include "core/logger.h"
#include "core/soft_timer.h"
#include "core/task.h"

// Gun 0 uses S9 with no direction callback; gun 1 uses S7 with the RS-485 direction line.
const PlcPortRow PlcPortTable[2] = {
    {"S9", nullptr},
    {"S7", GPIO_PlcRs485Dir},
};

namespace {

constexpr const char* kTaskName = "plc_comm";
constexpr const char* kTimerName = "PlcSendCountTimerName";
constexpr int32_t kTaskPriority = 5;
constexpr uint32_t kPassMs = 10;
constexpr uint32_t kTickMs = 10;
constexpr uint32_t kBaud = 115200;
// For each pass and gun, a read takes at most this much, and never more than the ring has room
// for.
constexpr size_t kReadMax = 511;
constexpr auto kSetTimeLogEvery = std::chrono::seconds(30);  // a silent board is asked without end

constexpr uint32_t kSilenceLimit = 500;  // passes: 5 s
// These periods count 10 ms timer ticks: the time set and the commands go every 50 (about 0.5 s),
// the status block every 21 and the time message every 101.
constexpr uint32_t kSyncEvery = 50;
constexpr uint32_t kCommandEvery = 50;
constexpr uint32_t kStatusEvery = 21;
constexpr uint32_t kTimeEvery = 101;
// Equals kSyncEvery and kCommandEvery, so a counter preset to it lets the next step send at once.
constexpr uint32_t kTickPreset = 50;
constexpr uint32_t kTickCap = 1u << 30;  // a counter nobody resets stops here
constexpr uint8_t kCommandTries = 3;

constexpr uint16_t kCodePowerOn = 0xAA55;
constexpr uint16_t kCodePowerOff = 0x1122;
constexpr uint32_t kParameterPowerOn = 0;
constexpr uint32_t kParameterPowerOff = 86;
constexpr uint32_t kDutyPlc = 50;        // 5 %: digital communication
constexpr uint32_t kDutySteady = 1000;   // no PWM
// CP levels as read in Adcdata.CpValue: 12 during Charging stops the session, and 6 or 9 count as
// a vehicle connected.
constexpr uint32_t kCp12 = 12;
constexpr uint32_t kCp9 = 9;
constexpr uint32_t kCp6 = 6;
// Byte offsets in the message 2 payload. PLC_CheckMessage guarantees at least 20 bytes, so both
// words lie inside it.
constexpr uint32_t kSetAnswerOkWord = 8;     // u32 that must be 1
constexpr uint32_t kSetAnswerResultWord = 16;  // u32 that must be 0

enum Tick : size_t { TickSync, TickPowerOn, TickPowerOff, TickStatus, TickTime, TickCount };

// Per-gun session state. The got flags are set by PLC_HandleMessage for messages 2, 302 and 304
// and cleared by the step that acts on them. silence counts passes since the last 302, and
// commandCounter supplies the sequence number of each command sent.
struct Session {
  PlcSessionState state = PlcSessionState::TimeSync;
  bool got2 = false;
  bool got302 = false;
  bool got304 = false;
  uint8_t linkAlive = 0;
  uint32_t silence = 0;
  uint32_t commandCounter = 0;
  uint8_t powerOnTries = 0;
  uint8_t powerOffTries = 0;
  bool basicChosen = false;  // the charging flow fell back to basic charging
  std::optional<std::chrono::steady_clock::time_point> setTimeLogged;
  // The work-data values last logged.
  int loggedCommState = -1;
  // Like loggedCommState, -1 matches no value read, so the first step always logs the work data.
  int loggedSignalAtten = -1;
  int64_t loggedCp = -1;
};

// Guarded by g_mutex.
struct GunRecord {
  Session session;
  PlcWorkData work;
  PlcLinkCounts counts;
};

// Only the task touches these (and PLC_Start before it runs).
struct GunPort {
  SerialLink link;
  PlcRing ring;
};

std::mutex g_mutex;
std::array<GunRecord, 2> g_guns;
// Atomic so that the timer callback can bump them while the task reads and resets them without the
// lock.
std::array<std::array<std::atomic<uint32_t>, TickCount>, 2> g_ticks{};
std::array<GunPort, 2> g_ports{{
    {SerialLink("PLC board of gun 1", PlcPortTable[0].name, kBaud, PlcPortTable[0].dirCallback), {}},
    {SerialLink("PLC board of gun 2", PlcPortTable[1].name, kBaud, PlcPortTable[1].dirCallback), {}},
}};
// One sequence byte shared by both guns that wraps after 255; every built frame takes one.
std::atomic<uint8_t> g_sequence{0};
std::atomic<uint8_t> g_gunCount{0};

std::mutex g_startMutex;
TaskHandle g_task;
bool g_running = false;

// Any gun other than 0 maps to index 1.
uint8_t index_of(uint8_t gun) { return gun == 0 ? 0 : 1; }
uint8_t gun_number(uint8_t gun) { return static_cast<uint8_t>(gun + 1); }

uint32_t tick(uint8_t gun, Tick which) { return g_ticks[gun][which].load(); }
void set_tick(uint8_t gun, Tick which, uint32_t value) { g_ticks[gun][which].store(value); }

// Uses a compare-exchange loop rather than fetch_add so that the count stops at kTickCap. If the
// task stores 0 in the meantime, the exchange fails, value reloads, and the bump restarts from 0.
void bump_tick(std::atomic<uint32_t>& counter) {
  uint32_t value = counter.load();
  while (value < kTickCap && !counter.compare_exchange_weak(value, value + 1)) {
  }
}

bool session_bit(uint8_t gun, uint32_t bit) {
  return (GunEventWaitBits(gun, GunEventSession, bit, 0, 0) & bit) != 0;
}

// Sets the values that message 301 carries from the task's start, before the first send.
void preset_rec301(PlcRec301& rec) {
  rec = PlcRec301{};
  rec.bytes[1] = 2;
  rec.halves[0] = 2200;
  rec.halves[1] = 320;
  rec.words[0] = 21120;
}

// Opens the port when it is closed and its backoff has passed.
bool port_ready(uint8_t gun) {
  // An open port counts as ready. A closed one goes through PLC_SerialInit, which also clears the
  // ring so that no bytes from before the reopen are parsed.
  if (g_ports[gun].link.port().fd >= 0) return true;
  return PLC_SerialInit(gun) == 0;
}

// Takes g_mutex, so it must not be called while the lock is held.
void count_sent(uint8_t gun) {
  std::lock_guard lock(g_mutex);
  ++g_guns[gun].counts.sent;
}

struct CommandRule;

// What one session step decided, carried out once the lock is released.
struct StepActions {
  bool linkUp = false;
  bool linkLost = false;
  bool workDataChanged = false;
  uint8_t commState = 0;
  uint8_t signalAtten = 0;
  uint32_t cp = 0;
  bool setTime = false;
  bool logSetTime = false;
  bool startCharging = false;
  bool stopCharging = false;
  const CommandRule* command = nullptr;  // to send, with `sequence`
  uint32_t sequence = 0;
  const CommandRule* commandDone = nullptr;
  const CommandRule* commandFailed = nullptr;
  bool status = false;
  bool time = false;
  uint32_t duty = 0;  // 0: unchanged
};

// A 302 since the last pass keeps the link alive and reports link up only on the change from dead.
// Otherwise silence climbs to 500 passes (5 s), and the loss is reported once, on the pass that
// reaches the limit.
void link_alive_rule(Session& s, StepActions& a) {
  if (s.got302) {
    s.got302 = false;
    s.silence = 0;
    if (!s.linkAlive) a.linkUp = true;
    s.linkAlive = 1;
    return;
  }
  // At the limit the counter stops, so the loss is reported only once and the count never wraps.
  if (s.silence >= kSilenceLimit) return;
  if (++s.silence == kSilenceLimit && s.linkAlive) {
    s.linkAlive = 0;
    a.linkLost = true;
  }
}

// The two commands a session sends until the board acknowledges them.
struct CommandRule {
  bool powerOn;
  Tick counter;
  uint8_t Session::*tries;
  uint16_t code;
  uint32_t parameter;
  PlcSessionState next;
};
constexpr CommandRule kPowerOn{true, TickPowerOn, &Session::powerOnTries, kCodePowerOn, kParameterPowerOn,
                               PlcSessionState::Charging};
constexpr CommandRule kPowerOff{false, TickPowerOff, &Session::powerOffTries, kCodePowerOff, kParameterPowerOff,
                                PlcSessionState::WaitStart};

// The command every 50 ticks until acknowledged, at most three times; the
// session moves on once acknowledged or given up.
void command_state(uint8_t gun, Session& s, const CommandRule& rule, StepActions& a) {
  // Any message 304 received since the last step counts as the acknowledgement.
  if (s.got304) {
    s.got304 = false;
    a.commandDone = &rule;
    s.state = rule.next;
    return;
  }
  if (tick(gun, rule.counter) < kCommandEvery) return;
  uint8_t& tries = s.*rule.tries;
  // Example, with the counter preset to 50: the command is sent at once, again 50 ticks later and
  // again 50 after that. On the next expiry tries is 3 and the command is given up, about 1.5 s
  // after the first send.
  if (tries >= kCommandTries) {
    a.commandFailed = &rule;
    s.state = rule.next;
    return;
  }
  set_tick(gun, rule.counter, 0);
  ++tries;
  a.command = &rule;
  // Each send takes the next sequence number, so a resend differs from the send before it.
  a.sequence = s.commandCounter++;
}

void state_step(uint8_t gun, GunRecord& r, StepActions& a) {
  Session& s = r.session;
  switch (s.state) {
    case PlcSessionState::TimeSync:
      // Set only by a message 2 whose ok word is 1 and whose result word is 0.
      if (s.got2) {
        s.got2 = false;
        s.state = PlcSessionState::WaitStart;
        set_tick(gun, TickSync, kTickPreset);
      } else if (tick(gun, TickSync) >= kSyncEvery) {
        set_tick(gun, TickSync, 0);
        a.setTime = true;
        const auto now = std::chrono::steady_clock::now();
        // The query repeats every 50 ticks while the board stays silent, but it is logged at most
        // every 30 s.
        if (!s.setTimeLogged || now - *s.setTimeLogged >= kSetTimeLogEvery) {
          s.setTimeLogged = now;
          a.logSetTime = true;
        }
      }
      return;
    case PlcSessionState::WaitStart: {
      // Every pass in WaitStart clears a stale acknowledgement and the tries, and presets both
      // command counters, so PowerOn sends its first command on the step it begins.
      s.got304 = false;
      s.powerOnTries = s.powerOffTries = 0;
      set_tick(gun, TickPowerOn, kTickPreset);
      set_tick(gun, TickPowerOff, kTickPreset);
      // Without the starting bit the fallback to basic charging is forgotten, so it holds only for
      // the start during which PLC_ResetHandshake chose it.
      if (!session_bit(gun, SESSION_STARTING)) {
        s.basicChosen = false;
        return;
      }
      // comm_state counts only as the board reported it: with the link alive.
      if (s.linkAlive && r.work.Rec302.comm_state == 0 && !s.basicChosen) {
        a.duty = kDutyPlc;
        a.startCharging = true;
        s.state = PlcSessionState::PowerOn;
      }
      return;
    }
    case PlcSessionState::PowerOn:
      command_state(gun, s, kPowerOn, a);
      return;
    case PlcSessionState::Charging:
      // Either a stop request or a CP level of 12 ends charging. The same clearing as in WaitStart
      // lets the first power-off command go at once.
      if (session_bit(gun, SESSION_STOP_REQUEST) || Adcdata.CpValue[gun].load() == kCp12) {
        a.duty = kDutySteady;
        a.stopCharging = true;
        s.got304 = false;
        s.powerOffTries = 0;
        set_tick(gun, TickPowerOff, kTickPreset);
        s.state = PlcSessionState::PowerOff;
      }
      return;
    case PlcSessionState::PowerOff:
      command_state(gun, s, kPowerOff, a);
      return;
  }
}

// Runs without g_mutex. It logs first, then sets the CP duty, then sends the time query, the
// command, the status and the time frames, in that order.
void carry_out(uint8_t gun, const StepActions& a) {
  const int g = gun;
  if (a.linkUp) LOGN("PLC %d 已连接", g);
  if (a.linkLost) LOGW("PLC %d 断开连接", g);
  if (a.workDataChanged) {
    LOGD("PLC_AllWorkData[%d].Rec302.comm_state =%d", g, a.commState);
    LOGD("PLC_AllWorkData[%d].Rec302.signal_atten= %d", g, a.signalAtten);
    LOGD("PLC_AllWorkData[%d].Rec302.CpValue =%d", g, static_cast<int>(a.cp));
  }
  if (a.startCharging) LOGI("开始充电");
  if (a.stopCharging) LOGI("PLC接收到停止充电");
  if (a.commandDone != nullptr) {
    if (a.commandDone->powerOn) {
      LOGI("PLC %d 发送开电成功", g);
    } else {
      LOGI("PLC %d 发送关电成功", g);
    }
  }
  if (a.commandFailed != nullptr) {
    if (a.commandFailed->powerOn) {
      LOGW("PLC %d 3次发送开电失败", g);
    } else {
      LOGW("PLC %d 3次发送关电失败", g);
    }
  }
  if (a.duty != 0) CP_PWM_SetDuty(gun, a.duty);
  if (a.setTime) {
    if (a.logSetTime) LOGD("PLC %d set time", g);
    uint8_t bcd[kPlcBcdTimeSize];
    PLC_GetBcdTime(bcd);
    // Passing p1 = 1 makes PLC_SendSetQuery append the 8 BCD bytes as data.
    PLC_SendSetQuery(gun, 1, 1, 1, kPlcBcdTimeSize, bcd);
  }
  if (a.command != nullptr) PLC_SendCommand(gun, a.command->code, a.command->parameter, a.sequence);
  if (a.status) PLC_SendStatus(gun);
  if (a.time) PLC_SendTime(gun);
}

}  // namespace

// Returns -1 for a gun of 2 or more, or when a closed port cannot be opened. On success the ring
// is cleared even if the port was already open.
int PLC_SerialInit(uint8_t gun) {
  if (gun >= 2) {
    LOGE("PLC uart init invalid gun=%u", static_cast<unsigned>(gun));
    return -1;
  }
  GunPort& p = g_ports[gun];
  const PlcPortRow& row = PlcPortTable[gun];
  if (p.link.port().fd < 0 && !p.link.ready()) return -1;
  p.ring.clear();
  LOGI("PLC uart init success, gun=%u port=%s", static_cast<unsigned>(gun), row.name);
  return 0;
}

int PLC_SerialSend(uint8_t gun, const uint8_t* frame, size_t length) {
  if (gun >= 2 || frame == nullptr || length == 0 || !port_ready(gun)) return 0;
  SerialLink& link = g_ports[gun].link;
  const int written = UART_Write(&link.port(), frame, length);
  // end_turn runs after every write, and a false from it means the link failed. Only a write that
  // returned 0 on a link still up counts as sent.
  if (!link.end_turn() || written != 0) return 0;
  count_sent(gun);
  return 1;
}

int PLC_SendFrame(uint8_t gun, uint16_t id, const uint8_t* payload, size_t length) {
  // The sequence number is used up even when nothing is built or sent.
  std::vector<uint8_t> frame = PLC_BuildFrame(g_sequence.fetch_add(1), id, payload, length);
  if (frame.empty()) return 0;
  return PLC_SerialSend(gun, frame.data(), frame.size());
}

int PLC_SendSetQuery(uint8_t gun, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t dataLength,
                     const uint8_t* data) {
  constexpr size_t kHead = 20;
  // Data follows the 20-byte head only when p1 is 1; for any other p1 the length word is still
  // sent, but no data. Example: the time set, with p1 1 and 8 bytes, makes a 28-byte payload in a
  // 38-byte frame.
  const size_t extra = p1 == 1 ? dataLength : 0;
  if (extra > kPlcPayloadMax - kHead || (extra > 0 && data == nullptr)) return 0;
  uint8_t payload[kPlcPayloadMax] = {};
  plc_put32(payload, gun_number(gun));
  plc_put32(payload + 4, p1);
  plc_put32(payload + 8, p2);
  plc_put32(payload + 12, p3);
  plc_put32(payload + 16, dataLength);
  if (extra > 0) std::memcpy(payload + kHead, data, extra);
  return PLC_SendFrame(gun, kPlcMsgSetQuery, payload, kHead + extra);
}

int PLC_SendStatus(uint8_t gun) {
  if (gun >= 2) return 0;
  PlcRec301 rec;
  {
    // Rec301 is copied under the lock and the frame is built outside it, because sending takes
    // g_mutex again.
    std::lock_guard lock(g_mutex);
    rec = g_guns[gun].work.Rec301;
  }
  // Layout: the gun at 0, four bytes at 1, the fifth at 6, two u16 at 8 and 10, and three u32 at
  // 12 to 23. Bytes 5, 7 and 24 to 27 stay 0.
  uint8_t payload[kPlcStatusSize] = {};
  payload[0] = gun_number(gun);
  std::memcpy(payload + 1, rec.bytes, 4);
  payload[6] = rec.bytes[4];
  plc_put16(payload + 8, rec.halves[0]);
  plc_put16(payload + 10, rec.halves[1]);
  for (int i = 0; i < 3; ++i) plc_put32(payload + 12 + 4 * i, rec.words[i]);
  return PLC_SendFrame(gun, kPlcMsgStatus, payload, sizeof payload);
}

int PLC_SendCommand(uint8_t gun, uint16_t code, uint32_t parameter, uint32_t sequence) {
  // Layout: the gun at 0, the BCD time at 1 to 8, the code at 9, the sequence at 11 and the
  // parameter at 15, with zeros up to byte 51.
  uint8_t payload[kPlcCommandSize] = {};
  payload[0] = gun_number(gun);
  PLC_GetBcdTime(payload + 1);
  plc_put16(payload + 9, code);
  plc_put32(payload + 11, sequence);
  plc_put32(payload + 15, parameter);
  return PLC_SendFrame(gun, kPlcMsgCommand, payload, sizeof payload);
}

int PLC_SendTime(uint8_t gun) {
  uint8_t payload[kPlcTimeSize] = {};
  payload[0] = gun_number(gun);
  PLC_GetBcdTime(payload + 1);
  return PLC_SendFrame(gun, kPlcMsgTime, payload, sizeof payload);
}

bool PLC_HandleMessage(uint8_t gun, const PlcFrame& frame) {
  gun = index_of(gun);
  const uint8_t* p = frame.payload;
  // Checked before locking. PLC_CheckMessage runs first, so the set-answer words at 8 and 16 are
  // read only from a payload of at least 20 bytes.
  const bool valid = PLC_CheckMessage(frame.id, p, frame.length) != 0 &&
                     (frame.id != kPlcMsgSetAnswer ||
                      (plc_le32(p + kSetAnswerOkWord) == 1 && plc_le32(p + kSetAnswerResultWord) == 0));
  std::unique_lock lock(g_mutex);
  GunRecord& r = g_guns[gun];
  if (!valid) {
    ++r.counts.ignored;
    return false;
  }
  ++r.counts.taken;
  switch (frame.id) {
    case kPlcMsgSetAnswer: {
      r.session.got2 = true;
      const uint32_t named = plc_le32(p);
      lock.unlock();
      LOGI("枪 %u 时间同步成功", named);
      return true;
    }
    case kPlcMsgWorkData: {
      PlcRec302& rec = r.work.Rec302;
      // The whole payload is kept raw beside the fields decoded from it.
      std::memcpy(rec.raw, p, kPlcWorkDataSize);
      rec.gun = p[0];
      rec.flags = plc_le32(p + 8);
      rec.comm_state = p[20];
      rec.signal_atten = p[22];
      r.session.got302 = true;
      return true;
    }
    case kPlcMsgCommandAck:
      r.work.Rec304.words[0] = plc_le32(p + 1);
      r.work.Rec304.words[1] = plc_le32(p + 5);
      r.session.got304 = true;
      return true;
    // PLC_CheckMessage accepts only the four ids of PlcRxTable, so this branch handles message 306
    // and its 63 bytes, with the last word at 59 to 62.
    default: {  // kPlcMsgInfo
      PlcRec306& rec = r.work.Rec306;
      rec.gun = p[0];
      rec.byte1 = p[1];
      rec.words[0] = plc_le32(p + 2);
      rec.words[1] = plc_le32(p + 6);
      std::memcpy(rec.fields6[0], p + 10, 6);
      std::memcpy(rec.fields6[1], p + 16, 6);
      rec.byte22 = p[22];
      std::memcpy(rec.field36, p + 23, sizeof rec.field36);
      rec.lastWord = plc_le32(p + 59);
      return true;
    }
  }
}

void plc_data_Rec_Dispose() {
  const uint8_t guns = g_gunCount.load();
  for (uint8_t gun = 0; gun < guns; ++gun) {
    GunPort& p = g_ports[gun];
    if (!port_ready(gun)) continue;
    uint8_t buffer[kReadMax];
    // Capped at the ring's room so that append never has to discard bytes already read.
    const int n = UART_Read(&p.link.port(), buffer, std::min(kReadMax, p.ring.room()));
    p.link.end_turn();
    if (n > 0) p.ring.append(buffer, static_cast<size_t>(n));
    PlcParseCounts parsed;
    // Parsing runs without g_mutex because PLC_HandleMessage locks it; the counts are merged under
    // the lock afterwards.
    PLC_ParseRing(p.ring, parsed, [gun](const PlcFrame& frame) { PLC_HandleMessage(gun, frame); });
    std::lock_guard lock(g_mutex);
    PlcLinkCounts& c = g_guns[gun].counts;
    if (n > 0) c.bytes += static_cast<uint64_t>(n);
    c.frames += parsed.frames;
    c.dropped += parsed.dropped;
    c.skipped += parsed.skipped;
  }
}

void PLC_ServerSta(uint8_t gun) {
  gun = index_of(gun);
  StepActions a;
  {
    std::lock_guard lock(g_mutex);
    GunRecord& r = g_guns[gun];
    Session& s = r.session;
    link_alive_rule(s, a);
    const uint32_t cp = Adcdata.CpValue[gun].load();
    const PlcRec302& rec = r.work.Rec302;
    // Logs the work data only when comm_state, signal_atten or the CP level has changed since the
    // last log.
    if (rec.comm_state != s.loggedCommState || rec.signal_atten != s.loggedSignalAtten || cp != s.loggedCp) {
      s.loggedCommState = rec.comm_state;
      s.loggedSignalAtten = rec.signal_atten;
      s.loggedCp = cp;
      a.workDataChanged = true;
      a.commState = rec.comm_state;
      a.signalAtten = rec.signal_atten;
      a.cp = cp;
    }
    state_step(gun, r, a);
    // Status and time frames wait until the board has answered the time set.
    if (s.state != PlcSessionState::TimeSync) {
      if (tick(gun, TickStatus) >= kStatusEvery) {
        set_tick(gun, TickStatus, 0);
        a.status = true;
      }
      // The time message goes out only while the board's flags lack kPlcBoardHasTime.
      if ((rec.flags & kPlcBoardHasTime) == 0 && tick(gun, TickTime) >= kTimeEvery) {
        set_tick(gun, TickTime, 0);
        a.time = true;
      }
    }
  }
  carry_out(gun, a);
}

void PLC_SendCountTimerCallback(TimerHandle*) {
  for (auto& counters : g_ticks) {
    for (auto& counter : counters) bump_tick(counter);
  }
}

namespace {

// The 10 ms auto-reload tick timer, started; nothing when it cannot be.
TimerPtr PLC_SendCountTimerStart() {
  // The argument 1 makes the timer reload each period. If it cannot be created or started, the
  // task still runs, but no tick counter is bumped.
  TimerPtr timer(xTimerCreate(kTimerName, kTickMs, 1, PLC_SendCountTimerCallback));
  if (!timer || xTimerStart(timer.get()) != 0) {
    LOGE("[ERR] %s create fail", kTimerName);
    timer.reset();
  }
  return timer;
}

}  // namespace

void PLC_CommTask(void*) {
  const uint8_t guns = g_gunCount.load();
  {
    std::lock_guard lock(g_mutex);
    for (uint8_t gun = 0; gun < guns; ++gun) preset_rec301(g_guns[gun].work.Rec301);
  }
  TimerPtr timer = PLC_SendCountTimerStart();
  std::chrono::steady_clock::time_point next{};
  while (!xTaskStopRequested()) {
    plc_data_Rec_Dispose();
    for (uint8_t gun = 0; gun < guns; ++gun) PLC_ServerSta(gun);
    vTaskDelayUntil(next, kPassMs);
  }
  timer.reset();
  for (auto& p : g_ports) p.link.close();
}

int PLC_Start(uint8_t guns) {
  std::lock_guard lock(g_startMutex);
  if (g_running) return -1;
  PLC_ResetLink();
  g_gunCount.store(std::min<uint8_t>(guns, 2));
  // A port that fails to open here is retried by port_ready on each pass.
  for (uint8_t gun = 0; gun < g_gunCount.load(); ++gun) PLC_SerialInit(gun);
  if (xTaskCreate(PLC_CommTask, kTaskName, nullptr, kTaskPriority, &g_task) != 0) {
    // When task creation fails, the ports just opened are closed again.
    for (auto& p : g_ports) p.link.close();
    return -1;
  }
  g_running = true;
  return 0;
}

void PLC_Stop() {
  std::lock_guard lock(g_startMutex);
  if (!g_running) return;
  vTaskDelete(&g_task);
  g_running = false;
}

int PLC_IsHandshakeReady(uint8_t gun) {
  if (gun > 1) return 0;
  std::lock_guard lock(g_mutex);
  const Session& s = g_guns[gun].session;
  // Ready means the link is alive, the time set has been answered and the board has not been
  // silent for 5 s.
  return s.linkAlive && s.state != PlcSessionState::TimeSync && s.silence < kSilenceLimit ? 1 : 0;
}

void PLC_ResetHandshake(uint8_t gun) {
  if (gun > 1) return;
  std::lock_guard lock(g_mutex);
  Session& s = g_guns[gun].session;
  // Falls back to basic charging. PowerOn and Charging return to WaitStart, and basicChosen keeps
  // WaitStart from starting the PLC flow again until the starting bit clears; a PowerOff already
  // under way goes on.
  if (s.state == PlcSessionState::PowerOn || s.state == PlcSessionState::Charging) {
    s.state = PlcSessionState::WaitStart;
  }
  s.got304 = false;
  s.basicChosen = true;
  set_tick(gun, TickPowerOn, kTickPreset);
  set_tick(gun, TickPowerOff, kTickPreset);
}

int PLC_IsVehicleConnected(uint32_t cpLevel) { return cpLevel == kCp6 || cpLevel == kCp9 ? 1 : 0; }

int PLC_IsChargingWithVehicle(uint8_t gun, uint32_t cpLevel) {
  const PlcSessionState state = PLC_SessionState(gun);
  const bool charging = state == PlcSessionState::PowerOn || state == PlcSessionState::Charging;
  return charging && PLC_IsVehicleConnected(cpLevel) ? 1 : 0;
}

PlcSessionState PLC_SessionState(uint8_t gun) {
  std::lock_guard lock(g_mutex);
  return g_guns[index_of(gun)].session.state;
}

PlcLinkCounts PLC_GetLinkCounts(uint8_t gun) {
  std::lock_guard lock(g_mutex);
  return g_guns[index_of(gun)].counts;
}

PlcWorkData PLC_GetWorkData(uint8_t gun) {
  std::lock_guard lock(g_mutex);
  return g_guns[index_of(gun)].work;
}

void PLC_ResetLink() {
  {
    std::lock_guard lock(g_mutex);
    // Every session goes back to TimeSync with its defaults.
    for (auto& r : g_guns) r = GunRecord{};
  }
  for (auto& counters : g_ticks) {
    for (auto& counter : counters) counter.store(0);
  }
  for (auto& p : g_ports) {
    p.link.reset();
    p.ring.clear();
  }
  g_sequence.store(0);
}
