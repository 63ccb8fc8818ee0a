// The controller's digital lines: sysfs GPIOs exported and opened once at
// start-up; every value file stays open for the run.
#pragma once

#include <cstdint>

inline constexpr int kGpioRows = 26;

// Exports and opens every row of the table, then drives the outputs low.
// A missing direction or value file ends the process with status 1.
void GPIO_Init();

// Writes the level to the first row with that GPIO number; 0.
int GPIO_SetOut(uint8_t number, uint8_t level);
// The level of the first row with that number; 0 when the number is not in
// the table or its file is not open.
uint8_t GPIO_ReadIn(uint8_t number);

// Residual-current self-test line (GPIO 40 for gun 0, 33 otherwise) and
// its ready input LEAK_DC_READY (GPIO 4 for gun 0, 78 otherwise).
void GPIO_SetLeakageTest(uint8_t gun, uint8_t level);
uint8_t GPIO_ReadLeakage(uint8_t gun);
