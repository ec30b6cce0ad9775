// The updater directory (where the patch was unpacked and the program started
// from) and the working directory a full update returns to at its end.
#pragma once

#include <cstddef>

#include "core/raii.h"

// The program path the run was started by: its directory is the updater directory.
void UPDTUpdaterDirInit(const char* argv0);

// Enters the updater directory (the program's own directory, or "upd@te" on
// volume for a bare program name) and records its absolute path in dir (of
// size bytes); once recorded, that path is the one entered again. 0, or -1 logged.
[[nodiscard]] int UPDTEnterUpdaterDir(const char* volume, char* dir, size_t size);

// The working directory to return to, held open so that it is found again
// even when its path has changed or cannot be searched any more.
struct UPDTSavedDir {
  UniqueFd fd;
  // Holds the current directory, replacing what was held. False (logged) when it cannot be opened.
  bool Save();
  // Enters the held directory again. False when it cannot.
  bool Return() const;
};
