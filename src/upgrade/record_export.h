// The export of the station's records to the SD card: the orders
// ("/var/ocpp_data/Orders.db", type 2) or the whole data folder (type 1)
// as a tar archive "/tmp/Orders_<serial>_<time>.tar" or
// "/tmp/Logs_<serial>_<time>.tar", copied to the card's root under the
// same name.
//
// The archive comes from the one maker of data-folder archives
// (diagnostics_archive.h): consistent database copies, Storage.db with its
// secrets blanked, web_users.db never; the orders as "Orders.db", the
// folder's content at the top as "./<file>". The serial number and the
// time keep only A-Z, a-z, 0-9, "_" and "-" (the serial never empty).
// Nothing runs through a shell.
//
// The export holds the card's lock (sd_card.h) from start to end, waiting
// for it while another user has the card. It unmounts and mounts the card
// itself and always leaves it unmounted once it mounted it. The card needs
// the archive's KB (rounded down) + 1024 KB free. The copy is written
// under a hidden temporary name, synced, compared byte for byte with the
// archive on the still mounted card, and only then given its name; a card
// that is full or taken out meanwhile gives a failure and no file under
// the final name. "/tmp" holds no archive afterwards, whatever happened.
#pragma once

#include <cstdint>
#include <string>

// The card's free KB: -1 when it is not mounted or its file system cannot
// be asked; at most kSdFreeKbCap.
inline constexpr int64_t kSdFreeKbCap = 2147483647;
int64_t sd_free_kb();

// The size in bytes of the file at a platform path; -1 when it is missing.
int64_t file_size(const std::string& path);

// Exports `source` (a platform path) to the card: type 1 the data folder,
// 2 the orders. 0 when the archive is on the card under its name and
// checked, -1 on any failure (told on standard error). Any thread; takes
// seconds.
int Export_SDcard(const std::string& source, const std::string& serial, const std::string& time, int type);

// An export of the given type now: the source of the type, the station's
// serial number (archive_serial_number) and the file time of the moment.
int export_records_to_sd_card(int type);
