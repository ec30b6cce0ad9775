// The full update: admission, flash update, recovery copy, hand-over, outcome.
#pragma once

// Runs the full update for the program started as argv0. Returns the result code.
[[nodiscard]] int UPDTFullUpdate(const char* argv0);
