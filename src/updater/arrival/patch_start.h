// From check to start without a window: the held patch's own updater run
// from the descriptor its bytes were checked on.
#pragma once

// Starts the held, authenticated patch's own updater (its bytes checked
// against the manifest from the descriptor it is executed from) with options
// (nullptr-terminated, without argv[0]), its working directory the held
// directory; waits for it, passing stop signals on, and returns its exit
// status. UPDT_ERR_NOT_AUTHENTIC when its updater is not the signed one.
[[nodiscard]] int UPDTPatchStart(int heldDirFd, char* const* options);
