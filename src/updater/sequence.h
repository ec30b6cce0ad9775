// The full update: admission, flash update, recovery copy, hand-over, outcome.
#pragma once

// Runs the full update for the program started as argv0. Returns the result code.
int UPDTFullUpdate(const char* argv0);

// Enters the updater directory (the program's own directory, or "upd@te" on the
// volume for a bare program name) and records its absolute path. 0, or -1 logged.
int UPDTEnterUpdaterDir();
