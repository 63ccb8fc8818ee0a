// Copies of the station's store files for archives that leave it (the
// diagnostics upload): a live database copied whole and consistent while
// its writers go on, and the secrets of a copied Storage.db blanked.
// Any thread; each call opens its own connections.
#pragma once

#include <string>

// Copies the database at sourceHostPath into a new file at destHostPath
// with SQLite's online backup (a missing source is not created). The copy
// holds one committed state of the source, whatever is written meanwhile.
// SQLITE_OK, or SQLite's code (a partial copy is removed).
int backup_database(const std::string& sourceHostPath, const std::string& destHostPath);

// In a copy of Storage.db (a host path): every secret column of both
// configuration tables set to "" and the file rebuilt, so the old values
// are not left in its free pages either. SQLITE_OK or SQLite's code.
int blank_configuration_secrets(const std::string& hostPath);
