#include "board/fault_scan.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/adc_measure.h"
#include "board/at32_link.h"
#include "board/card_reader.h"
#include "board/contactor.h"
#include "board/gpio.h"
#include "board/meter.h"
#include "core/gun_events.h"
#include "core/logger.h"
#include "core/task.h"
#include "storage/storage_queue.h"

const std::array<FaultTableRow, 10> GunErrorTable{{
    {u8OverTemp, 3, "Surchauffe"},
    {Contactor_Flag, 10, "Defaut contacteur"},
    {high_power_Flag, 7, "Disj. decl"},
    {leakage_protection_feedback_Flag, 7, "DDR decl."},
    {Electronic_lock_feedback_Flag, 0, "Echec ouv. verrou electr."},
    {PP_Flag, 1, "Err. PP"},
    {meterError, 9, "Erreur comm. compteur MID"},
    {cpError, 1, "Err. CP"},
    {dcLeakage6mA_Flag, 7, "Defaut DC 6mA"},
    {high_power2_Flag, 7, "Disj. decl"},
}};

const std::array<FaultTableRow, 4> PileErrorTable{{
    {u8LightingFlag, 7, "Defaut SPD detecte"},
    {cardReaderError, 11, "Erreur comm. lecteur RFID"},
    {voltage_12V_Flag, 7, "Coupure d'alim."},
    {at32LinkError, 4, "Erreur comm. coprocesseur E/S"},
}};

FaultCountersRecord FaultCounters;
uint16_t GunFaultRecorded[2] = {0, 0};
uint8_t PileFaultRecorded = 0;

namespace {
// The fault bits whose refused record was logged (the scan's thread only):
// a queue that keeps refusing is logged once per record, not every check.
// One bit per table row, beside the rows' `recorded` bits, rather than a
// LastingState each: the refusal ends with the record taken or the fault
// gone, which record_rises sees bit by bit.
uint16_t g_gunRefusalLogged[2] = {0, 0};
uint8_t g_pileRefusalLogged = 0;
}  // namespace
std::atomic<uint16_t> GunErrorCode[2] = {kFaultCodeNone, kFaultCodeNone};
std::atomic<uint16_t> PileErrorCode{0};
std::atomic<uint32_t> ChargeSeconds[2] = {0, 0};

namespace {

// OCPP status indexes the scan looks at.
constexpr uint32_t kAvailable = 0;
constexpr uint32_t kPreparing = 1;
constexpr uint32_t kCharging = 2;
constexpr uint32_t kSuspendedEV = 4;
constexpr uint32_t kNoCable = 10;  // ppValue of a socket without a cable

std::mutex g_linksMutex;
FaultScanLinks g_links;
std::atomic<uint8_t> g_gunCount{kMaxGuns};

FaultScanLinks links() {
  std::lock_guard lock(g_linksMutex);
  return g_links;
}

uint32_t connector_status(const FaultScanLinks& l, uint8_t gun) {
  return l.connector_status != nullptr ? l.connector_status(gun) : kAvailable;
}

// Counts the pass: one more while the input is active, else back to 0.
void count(uint32_t& counter, bool active) { counter = active ? counter + 1 : 0; }

// Sets or clears a bit of a gun's word as `on` says.
void follow(uint8_t gun, uint16_t bit, bool on) {
  if (on) {
    set_gun_fault_bits(gun, bit);
  } else {
    clear_gun_fault_bits(gun, bit);
  }
}

void follow_pile(uint8_t bit, bool on) {
  if (on) {
    set_pile_fault_bits(bit);
  } else {
    clear_pile_fault_bits(bit);
  }
}

uint8_t rcd_input(uint8_t gun) { return gun == 0 ? AT32_GetInputBit2() : AT32_GetInputBit3(); }
uint8_t lock_input(uint8_t gun) { return gun == 0 ? AT32_GetLockStatus0() : AT32_GetLockStatus1(); }
uint8_t breaker_input(uint8_t gun) { return gun == 0 ? GPIO_ReadIn42() : GPIO_ReadIn43(); }
uint8_t contactor_feedback(uint8_t gun) { return gun == 0 ? GPIO_ReadIn97() : GPIO_ReadIn41(); }

// The contactor's feedback (0 closed, 1 open) against its command as the
// contactor module drives the line: open while commanded closed, or closed
// while commanded open. A contactor switches in a few milliseconds, so the
// switching itself never lasts kContactorPasses: an orderly opening (a
// stop, a pause, the station stopping, the interlock) is no fault, and a
// feedback that does not follow is one, whatever the session is doing.
void count_contactor(uint8_t gun) {
  const bool commandedClosed = Contactor_Closed(gun);
  const bool readsClosed = contactor_feedback(gun) == 0;
  count(FaultCounters.gun[gun].contactor, commandedClosed != readsClosed);
}

// The lowest fault of the gun or the station, in words (for the log).
const char* fault_words(uint8_t gun) {
  const uint16_t word = gun_fault_bits(gun);
  for (const FaultTableRow& row : GunErrorTable) {
    if (word & row.mask) return row.text;
  }
  const uint8_t pile = FaultFlags.pile.load();
  for (const FaultTableRow& row : PileErrorTable) {
    if (pile & row.mask) return row.text;
  }
  return "none";
}

// A gun whose word or the station's byte shows a fault: its contactor
// opens now, and SESSION_FAULT (with CAUSE_FAULT_STOP for a charge) is
// raised without waiting for the table check, so the gun goes Faulted in
// its next cycle.
void cut_faulted_gun(uint8_t gun) {
  if (gun_fault_bits(gun) == 0 && FaultFlags.pile.load() == 0) return;
  Contactor_OpenForFault(gun, fault_words(gun));
  if (gun >= g_gunCount.load() || gun_fault_bits(gun) == 0) return;
  if (GunEventWaitBits(gun, GunEventSession, SESSION_FAULT, 0, 0) & SESSION_FAULT) return;
  const uint32_t status = connector_status(links(), gun);
  if (status >= kCharging && status <= kSuspendedEV) GunEventSetBits(gun, GunEventChargeCause, CAUSE_FAULT_STOP);
  GunEventSetBits(gun, GunEventSession, SESSION_FAULT);
}

// The coprocessor link: stale inputs are a station fault until a whole
// answer comes again.
void follow_link() {
  const bool was = (FaultFlags.pile.load() & at32LinkError) != 0;
  const int64_t age = AT32_InputAgeMs();
  const bool stale = age > kAt32StaleMs;
  if (stale == was) return;
  follow_pile(at32LinkError, stale);
  if (stale) {
    LOGE("I/O coprocessor link lost: no valid answer for %lld ms, its inputs are not trusted",
         static_cast<long long>(age));
  } else {
    LOGN("I/O coprocessor link back");
  }
}

// Posts the record of one fault row; true when the storage queue took it.
// A refusal is logged when `logRefusal`.
bool post_record(uint8_t gunNum, const FaultTableRow& row, const std::string& time,
                 const char* kind, bool logRefusal) {
  Error_Record record;
  record.gunNum = gunNum;
  std::snprintf(record.startTime, sizeof record.startTime, "%s", time.c_str());
  record.errCode = row.errorCode;
  std::snprintf(record.errorDescription, sizeof record.errorDescription, "%s", row.text);
  if (error_record_queue_send(record) == StoragePost::Refused) {
    if (logRefusal) LOGW("%s record of gun %d not taken by the storage queue: tried again at the next check", kind,
         gunNum);
    return false;
  }
  LOGD("New %s Error_Record.gunNum =%d, errCode=%d, Error_Record.startTime:%s,Error_Record.errorDescription:%s",
       kind, record.gunNum, record.errCode, record.startTime, record.errorDescription);
  return true;
}

// One record per rise of each row's bit: a bit seen clear leaves
// `recorded`; a set bit not in it is recorded, and joins it once the
// record was taken (a refused one is tried again at the next check, its
// refusal logged the first time only: `refusalLogged`).
template <class Word, size_t N>
void record_rises(Word word, Word& recorded, Word& refusalLogged, const std::array<FaultTableRow, N>& table,
                  uint8_t gunNum, const char* kind, const FaultScanLinks& l) {
  std::string time;
  for (const FaultTableRow& row : table) {
    const Word bit = static_cast<Word>(row.mask);
    if (!(word & bit)) {
      recorded = static_cast<Word>(recorded & ~bit);
      refusalLogged = static_cast<Word>(refusalLogged & ~bit);
      continue;
    }
    if (recorded & bit) continue;
    if (time.empty() && l.time_text != nullptr) time = l.time_text();
    if (post_record(gunNum, row, time, kind, !(refusalLogged & bit))) {
      recorded = static_cast<Word>(recorded | bit);
      refusalLogged = static_cast<Word>(refusalLogged & ~bit);
    } else {
      refusalLogged = static_cast<Word>(refusalLogged | bit);
    }
  }
}

void check_gun(uint8_t gun, const FaultScanLinks& l) {
  follow(gun, meterError, MeterRecord[gun].offline());
  // The gun control clears the contactor bit once the pilot reads 12 V; a
  // feedback still wrong is the same fault going on, not a new one.
  if (FaultCounters.gun[gun].contactor >= kContactorPasses) set_gun_fault_bits(gun, Contactor_Flag);
  PrintGunFaults(gun);
  // One reading for every decision below: a gun thread may change the word.
  const uint16_t word = gun_fault_bits(gun);
  if (word != 0) {
    const uint32_t status = connector_status(l, gun);
    if (status >= kCharging && status <= kSuspendedEV) {
      GunEventSetBits(gun, GunEventChargeCause, CAUSE_FAULT_STOP);
    }
    GunEventSetBits(gun, GunEventSession, SESSION_FAULT);
    GunErrorCode[gun].store(static_cast<uint16_t>(std::countr_zero(word)));
  } else if (Adcdata.ppValue[gun].load() == kNoCable) {
    GunEventClearBits(gun, GunEventSession, SESSION_FAULT);
    GunErrorCode[gun].store(kFaultCodeNone);
  }
  record_rises<uint16_t>(word, GunFaultRecorded[gun], g_gunRefusalLogged[gun], GunErrorTable, static_cast<uint8_t>(gun + 1),
                         "GUN_ERROR", l);
}

void check_station(const FaultScanLinks& l) {
  PrintPileFaults();
  const uint8_t word = FaultFlags.pile.load();
  if (word != 0) {
    StationFaultActive.store(1);
    PileErrorCode.store(static_cast<uint16_t>(std::countr_zero(word)));
  } else {
    StationFaultActive.store(0);
  }
  record_rises<uint8_t>(word, PileFaultRecorded, g_pileRefusalLogged, PileErrorTable, 0, "PILE_ERROR", l);
}

}  // namespace

void FaultScan_Wire(const FaultScanLinks& links) {
  std::lock_guard lock(g_linksMutex);
  g_links = links;
}

void FaultScan_SetGunCount(uint8_t guns) {
  g_gunCount.store(guns < 1 ? 1 : guns > kMaxGuns ? kMaxGuns : guns);
}

void FaultScan_Reset() {
  FaultCounters = FaultCountersRecord{};
  PileFaultRecorded = 0;
  g_pileRefusalLogged = 0;
  clear_pile_fault_bits(0xFF);
  StationFaultActive.store(0);
  PileErrorCode.store(0);
  for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
    GunFaultRecorded[gun] = 0;
    g_gunRefusalLogged[gun] = 0;
    clear_gun_fault_bits(gun, 0xFFFF);
    GunErrorCode[gun].store(kFaultCodeNone);
    ChargeSeconds[gun].store(0);
  }
  PrintPileFaults();
  for (uint8_t gun = 0; gun < kMaxGuns; ++gun) PrintGunFaults(gun);
}

void FaultInputCount() {
  count(FaultCounters.supply, GPIO_ReadIn207() != 0);
  const bool stale = AT32_InputsStale();
  for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
    FaultCountersRecord::Gun& c = FaultCounters.gun[gun];
    const int32_t temperature = Adcdata.temperature[gun].load();
    count(c.overTemp, temperature >= kOverTemperature);
    count(c.cool, (gun_fault_bits(gun) & u8OverTemp) != 0 && temperature < kOverTemperatureClear);
    // A stale lock reading says nothing: the link's own fault cuts then.
    count(c.lock, Contactor_Closed(gun) && !stale && lock_input(gun) == 0);
    const uint8_t cp = GunCpLevelCopy[gun].load();
    count(c.pp, cp != 12 && cp != 0 && Adcdata.ppValue[gun].load() == kNoCable);
    count(c.rcd, rcd_input(gun) != 0);
    count(c.breaker, breaker_input(gun) != 0);
    count(c.dcLeak, GPIO_ReadLeakage(gun) != 0);
    count_contactor(gun);
  }
}

void FaultInputScan() {
  FaultInputCount();
  const bool supplyWasFailing = (FaultFlags.pile.load() & voltage_12V_Flag) != 0;
  const bool supplyFails = FaultCounters.supply >= kFaultLongPasses;
  follow_pile(voltage_12V_Flag, supplyFails);
  follow_pile(u8LightingFlag, FaultCounters.spd >= kFaultShortPasses);
  follow_link();

  const uint8_t guns = g_gunCount.load();
  for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
    const FaultCountersRecord::Gun& c = FaultCounters.gun[gun];
    follow(gun, PP_Flag, c.pp >= kFaultLongPasses);
    if (gun < guns) {
      const uint32_t cp = Adcdata.CpValue[gun].load();
      const bool wasSet = (gun_fault_bits(gun) & cpError) != 0;
      follow(gun, cpError, cp == 0);
      if (cp == 0 && !wasSet) LOGW("Adcdata.CpValue[gunId]=%d", static_cast<int>(cp));
    }
    if (c.contactor >= kContactorPasses) set_gun_fault_bits(gun, Contactor_Flag);
    follow(gun, high_power_Flag, c.breaker >= kFaultShortPasses);
    follow(gun, high_power2_Flag, c.breaker2 >= kFaultShortPasses);
    follow(gun, leakage_protection_feedback_Flag, c.rcd >= kFaultShortPasses);
    follow(gun, dcLeakage6mA_Flag, c.dcLeak >= kFaultLongPasses);
    if (c.overTemp >= kFaultLongPasses) {
      set_gun_fault_bits(gun, u8OverTemp);
    } else if (c.cool >= kFaultLongPasses) {
      clear_gun_fault_bits(gun, u8OverTemp);
    }
    if (c.lock >= kFaultLongPasses && (gun_fault_bits(gun) & Electronic_lock_feedback_Flag) == 0) {
      LOGE("gun %d lock lost under load: it reads unlocked with the contactor closed", gun + 1);
      set_gun_fault_bits(gun, Electronic_lock_feedback_Flag);
    }
  }
  // The supply is cut where a fault shows, before the locks move.
  for (uint8_t gun = 0; gun < kMaxGuns; ++gun) cut_faulted_gun(gun);
  if (supplyFails || supplyWasFailing) {
    // Both locks release while the supply fails; the motors stop once it
    // is back rather than staying driven.
    for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
      ElectronicLock_Drive(gun, supplyFails ? LockRelease : LockOff);
    }
  }
}

void FaultTableCheck() {
  const FaultScanLinks l = links();
  follow_pile(cardReaderError, (M1CardLinkFault.load() & 1) != 0);
  const uint8_t guns = g_gunCount.load();
  for (uint8_t gun = 0; gun < guns; ++gun) check_gun(gun, l);
  check_station(l);
}

bool FaultScanQuiet() {
  // A closed contactor is watched every pass: a trip must open it at once.
  if (Contactor_AnyClosed()) return false;
  if (FaultCounters.supply != 0 || FaultCounters.spd != 0) return false;
  for (const FaultCountersRecord::Gun& c : FaultCounters.gun) {
    if (c.overTemp != 0 || c.cool != 0 || c.pp != 0 || c.rcd != 0 || c.contactor != 0 || c.breaker != 0 ||
        c.dcLeak != 0 || c.breaker2 != 0 || c.lock != 0) {
      return false;
    }
  }
  return true;
}

TaskWakeup& FaultScan_Wakeup() {
  static TaskWakeup wakeup;
  return wakeup;
}

void ErrorChecKTask(void*) {
  // A trip must open a contactor within 100 ms, also on a busy processor.
  vTaskServeFirst();
  vTaskDelay(kFaultStartDelayMs);
  auto last = std::chrono::steady_clock::now();  // the time of the pass done
  uint8_t pass = 0;
  TaskWakeup& wakeup = FaultScan_Wakeup();
  while (!xTaskStopRequested()) {
    const uint64_t seen = wakeup.seen();  // before the sampling: a change after it ends the wait
    if (pass == 0) FaultTableCheck();
    FaultInputScan();
    pass = static_cast<uint8_t>((pass + 1) % kFaultPassesPerCheck);
    std::chrono::steady_clock::time_point next;
    if (pass != 0 && FaultScanQuiet()) {
      // Nothing counts: the passes up to the next table check would find
      // nothing, so sleep through them, keeping the 10 ms grid.
      last += std::chrono::milliseconds(kFaultPassMs) * (kFaultPassesPerCheck - pass);
      pass = 0;
    }
    next = task_next_wake(last, kFaultPassMs, std::chrono::steady_clock::now());
    // A contactor that closes, or a changed coprocessor input, is sampled
    // at once and the 10 ms grid goes on from there: a trip read from the
    // coprocessor is confirmed 40 ms after it was first read.
    if (wakeup.wait(seen, next)) last = std::chrono::steady_clock::now();
  }
}

void ChargeSecondsTick() {
  const FaultScanLinks l = links();
  const uint8_t guns = g_gunCount.load();
  for (uint8_t gun = 0; gun < guns; ++gun) {
    const uint32_t status = connector_status(l, gun);
    if (status == kAvailable || status == kPreparing) {
      ChargeSeconds[gun].store(0);
    } else if (status == kCharging &&
               (GunEventWaitBits(gun, GunEventSession, SESSION_CONTACTOR_ON, 0, 0) & SESSION_CONTACTOR_ON)) {
      ChargeSeconds[gun].fetch_add(1);
    }
  }
}

void CalTask(void*) {
  auto next = std::chrono::steady_clock::now();
  while (!xTaskStopRequested()) {
    vTaskDelayUntil(next, 1000);
    if (xTaskStopRequested()) break;
    ChargeSecondsTick();
  }
}
