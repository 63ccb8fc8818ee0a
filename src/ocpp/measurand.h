// The OCPP 1.6 measurands and the comma-separated measurand lists of the
// MeterValues configuration keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr size_t kMeasurandCount = 22;

// The OCPP 1.6 Measurand texts in the standard's order; the index of a text
// is its bit in a MeasurandMask.
inline constexpr std::array<const char*, kMeasurandCount> Measurand = {
    "Energy.Active.Export.Register",
    "Energy.Active.Import.Register",
    "Energy.Reactive.Export.Register",
    "Energy.Reactive.Import.Register",
    "Energy.Active.Export.Interval",
    "Energy.Active.Import.Interval",
    "Energy.Reactive.Export.Interval",
    "Energy.Reactive.Import.Interval",
    "Power.Active.Export",
    "Power.Active.Import",
    "Power.Offered",
    "Power.Reactive.Export",
    "Power.Reactive.Import",
    "Power.Factor",
    "Current.Import",
    "Current.Export",
    "Current.Offered",
    "Voltage",
    "Frequency",
    "Temperature",
    "SoC",
    "RPM",
};

// Bit n stands for Measurand[n]; bits 22 to 31 stay 0.
using MeasurandMask = uint32_t;

// Sets *mask from a comma-separated list: at most 511 characters are read,
// each item is trimmed, empty items are skipped, names match without regard
// to case and unknown names are ignored. A missing list or mask writes
// "Input is NULL" to standard error and leaves everything as it was.
void parse_measurand_list(const char* list, MeasurandMask* mask);

// Sets the bit of a name matched without regard to case; false (mask
// unchanged) for an unknown or missing name.
bool measurand_name_to_mask_nocase(const char* name, MeasurandMask* mask);
// The same with an exact-case match; with no mask it only tells whether
// the name is known.
bool measurand_name_to_mask(const char* name, MeasurandMask* mask);

// Removes leading and trailing blanks, tabs, CR and LF; the text keeps its
// address. A missing text is ignored.
void trim_in_place(char* text);
// True when both texts exist and are equal without regard to case.
bool equals_ignore_case(const char* a, const char* b);
// 0 for a missing or empty text, else 1 plus the number of commas.
size_t count_csv_items(const char* text);

// When every item of the list (trimmed) is a measurand name in exact case,
// the number of items is below itemLimit and the list fits destination,
// clears destination, copies the list into it and returns true; else false
// and destination is untouched.
bool copy_measurand_list_if_valid(const char* list, char* destination, size_t destinationSize,
                                  size_t itemLimit);
