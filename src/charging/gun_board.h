// What a gun's control sees of the board and drives on it: the pilot
// level, the cable coding, the lock feedback, the PLC handshake and the
// meter's phase currents; the
// contactor, the pilot duty, the lock motor, the EV wake-up switch and the
// indicator patterns. The station binds each gun to its own lines
// (StationGunBoard); tests hand the control a board of their own.
//
// Only the gun's thread uses its board.
#pragma once

#include <cstdint>
#include <optional>

#include "board/contactor.h"
#include "board/gpio.h"

class GunBoard {
 public:
  virtual ~GunBoard() = default;

  virtual uint32_t cp_level() = 0;     // 12, 9, 6 or 0 (no valid band)
  virtual uint32_t cable() = 0;        // cable coding in 0.1 A (0 none valid, 10 no cable)
  virtual bool lock_closed() = 0;      // lock feedback reports locked
  virtual bool plc_ready() = 0;        // PLC handshake ready
  virtual void plc_reset() = 0;
  // The gun meter's current of each phase, mA.
  virtual void phase_currents(uint32_t currentMa[3]) = 0;

  // Closing may be refused (the contactor stays open) while the board's
  // pilot interlock holds it open; opening takes the trip.
  virtual void set_contactor(bool on) = 0;
  // Why the board's pilot interlock opened the contactor on its own, until
  // the gun takes the trip by opening it; None for a board without one.
  virtual ContactorTrip contactor_trip() { return ContactorTrip::None; }
  virtual void set_duty(uint32_t permille) = 0;
  // The current the pilot offers now, 0.1 A (0 for none); read from any
  // thread. A board that keeps no pilot of its own offers nothing.
  virtual uint32_t pilot_offer() { return 0; }
  virtual void drive_lock(LockMode mode) = 0;
  virtual void set_wake_switch(bool on) = 0;
  virtual void set_leds(uint8_t pattern1, uint8_t pattern2, uint8_t pattern3, bool fast) = 0;
};

// A gun's own lines on the station (gun index 0 or 1). Contactor, duty and
// wake-up switch writes that would not change the output are left out (the
// gun thread is their only writer), so an idle cycle writes no file.
class StationGunBoard final : public GunBoard {
 public:
  explicit StationGunBoard(uint8_t gunIndex) : gun_(gunIndex) {}

  uint32_t cp_level() override;
  uint32_t cable() override;
  bool lock_closed() override;
  bool plc_ready() override;
  void plc_reset() override;
  void phase_currents(uint32_t currentMa[3]) override;

  void set_contactor(bool on) override;
  ContactorTrip contactor_trip() override;
  void set_duty(uint32_t permille) override;
  uint32_t pilot_offer() override;
  void drive_lock(LockMode mode) override;
  void set_wake_switch(bool on) override;
  void set_leds(uint8_t pattern1, uint8_t pattern2, uint8_t pattern3, bool fast) override;

 private:
  uint8_t gun_;
  std::optional<bool> contactor_;
  std::optional<uint32_t> duty_;
  std::optional<bool> wake_;
};
