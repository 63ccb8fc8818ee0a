/*
 * Binds the gun board interface to the station's own lines for one gun index: reads come straight
 * from the shared ADC, meter, PLC and coprocessor records for that gun, and writes go to the
 * drivers. Contactor, duty and wake-switch writes remember the last value set and drop a repeat;
 * the first write always goes out, since the remembered value starts empty.
 */
#include "charging/gun_board.h"

#include "board/plc_link.h"
#include "board/at32_link.h"
#include "board/adc_measure.h"
#include "board/cp_pwm.h"
#include "board/led_buzzer.h"
#include "board/meter.h"
#include "charging/cp_duty.h"

uint32_t StationGunBoard::cp_level() { return Adcdata.CpValue[gun_].load(); }

uint32_t StationGunBoard::cable() { return Adcdata.ppValue[gun_].load(); }

bool StationGunBoard::lock_closed() {
  return (gun_ == 0 ? AT32_GetLockStatus0() : AT32_GetLockStatus1()) != 0;
}

bool StationGunBoard::plc_ready() { return PLC_IsHandshakeReady(gun_) != 0; }

void StationGunBoard::plc_reset() { PLC_ResetHandshake(gun_); }

void StationGunBoard::phase_currents(uint32_t currentMa[3]) {
  for (int phase = 0; phase < 3; ++phase) currentMa[phase] = MeterRecord[gun_].current(phase);
}

void StationGunBoard::set_contactor(bool on) {
  if (contactor_ == on) return;
  // A close the interlock refuses leaves the contactor open.
  contactor_ = Contactor_Set(gun_, on) && on;
}

ContactorTrip StationGunBoard::contactor_trip() { return Contactor_Trip(gun_); }

void StationGunBoard::set_duty(uint32_t permille) {
  if (duty_ == permille) return;
  duty_ = permille;
  CP_PWM_SetDuty(gun_, permille);
}

// Reads the duty back from the PWM driver, not from duty_, so the offer reflects what the pilot
// carries and needs no state of this thread.
uint32_t StationGunBoard::pilot_offer() { return cp_duty_offer(CP_PWM_Duty(gun_)); }

// Always passed on: it only changes the coprocessor's wanted register
// image, and the fault scanner drives the locks too.
void StationGunBoard::drive_lock(LockMode mode) { ElectronicLock_Drive(gun_, mode); }

void StationGunBoard::set_wake_switch(bool on) {
  if (wake_ == on) return;
  wake_ = on;
  if (gun_ == 0) {
    GPIO_SetConnectorSwitch0(on ? 1 : 0);
  } else {
    GPIO_SetConnectorSwitch1(on ? 1 : 0);
  }
}

void StationGunBoard::set_leds(uint8_t pattern1, uint8_t pattern2, uint8_t pattern3, bool fast) {
  SetLedPattern(gun_, pattern1, pattern2, pattern3, fast ? 1 : 0);
}
