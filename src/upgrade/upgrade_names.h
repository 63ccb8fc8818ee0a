// What an upgrade file's name says: display or board image, its version,
// and the small name rules behind them. Words are compared without case.
// Pure functions of their text; any thread.
//
//   display file  the name holds "disp", "screen", "lcd" or "monitor"
//   board file    the name is "app" or holds "_ocpp", "ocpp", "board" or
//                 "mainboard" (or the file holds the bytes "_OCPP")
//   version       the base name without its archive and ".bin" suffixes
//                 and without a leading "PACK" and the '_', '-', '.' and
//                 blanks after it: the whole rest when it holds a display
//                 word; else, when it holds "_ocpp", the rest without its
//                 leading 'v' and 'V'; else none.
//                 "v0.1.3.98_OCPP.bin" -> "0.1.3.98_OCPP",
//                 "V1.0.0.5_DISP.bin" -> "V1.0.0.5_DISP", "app" -> none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Versions are kept to this many characters.
inline constexpr size_t kVersionMax = 63;
// Base names are read to this many characters.
inline constexpr size_t kBaseNameMax = 4095;

// True when the text holds the word, without case; an empty word is
// always held.
bool str_contains_nocase(std::string_view text, std::string_view word);

// The text after the last '/', else after the last '\', else the whole.
std::string_view get_base_name(std::string_view path);

// The name without the archive suffixes and ".bin" at its end, taken off
// again and again ("PACK_V2.tar.gz.bin" -> "PACK_V2").
std::string strip_archive_suffixes(std::string_view name);

bool is_display_file_name(std::string_view name);
bool is_board_file_name(std::string_view name);

// True for "/mnt/sdCard" and the paths below it.
bool is_under_sd_mount(std::string_view platformPath);

// The version the file's name carries (at most kVersionMax characters),
// or none (also for one holding anything but printable ASCII: it goes
// into the BootNotification and onto the display).
std::optional<std::string> extract_version_from_name(std::string_view path);

// True when the version is not empty and equals the running one, without
// case.
bool is_same_version(std::string_view version, std::string_view running);
