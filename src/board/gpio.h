// The controller's digital lines: sysfs GPIOs exported and opened once at
// start-up; every value file stays open for the run. The two lock motors
// are outputs of the I/O coprocessor and are driven here too.
#pragma once

#include <cstdint>

inline constexpr int kGpioRows = 26;

// Exports and opens every row of the table, then drives the outputs low and
// asks the coprocessor link for the start-up release pulse of both locks.
// A row whose export fails stays unopened (logged; its first write and
// first read are logged too, the later ones not). A missing direction or
// value file is logged and ends the process with status 1.
void GPIO_Init();

// Writes the level to the first row with that GPIO number; 0. The
// contactor lines (7 and 8) are refused with a log line: only the contactor
// module drives them (board/contactor.h), through its interlock.
int GPIO_SetOut(uint8_t number, uint8_t level);
// The level of the first row with that number; 0 when the number is not in
// the table or its file is not open.
uint8_t GPIO_ReadIn(uint8_t number);

// EV wake-up switches (GPIO 205, 206).
void GPIO_SetConnectorSwitch0(uint8_t level);
void GPIO_SetConnectorSwitch1(uint8_t level);

// Residual-current self-test line (GPIO 40 for gun 0, 33 otherwise) and
// its ready input LEAK_DC_READY (GPIO 4 for gun 0, 78 otherwise).
void GPIO_SetLeakageTest(uint8_t gun, uint8_t level);
uint8_t GPIO_ReadLeakage(uint8_t gun);

// Contactor feedback (0 while closed): 97 gun 0, 41 gun 1. Breakers: 42
// gun 0, 43 gun 1. Supply failure: 207.
uint8_t GPIO_ReadIn97();
uint8_t GPIO_ReadIn41();
uint8_t GPIO_ReadIn42();
uint8_t GPIO_ReadIn43();
uint8_t GPIO_ReadIn207();

// RS-485 direction line of "S6" (GPIO 105), usable as a serial direction
// callback; 4G modem power (GPIO 104).
void GPIO_MeterRs485Dir(uint8_t level);
// Direction line of gun B's PLC board (RS-485, GPIO 64).
void GPIO_PlcRs485Dir(uint8_t level);
void GPIO_Set4gPower(uint8_t level);

enum LockMode : uint8_t { LockOff = 0, LockClose = 1, LockRelease = 2 };

// Lock motor of gun 0, or of gun 1 for any other gun: 0 off, 1 lock
// direction, 2 release direction; any other mode changes nothing.
void ElectronicLock_Drive(uint8_t gun, uint8_t mode);
