// The patch's authenticity, when the appliance has a keyring: the patch
// directory is held (taken away from everyone but root, updater/arrival/patch_hold.h)
// and its signed manifest checked before the run changes anything; from then
// on the run reaches the patch only through the held directory, and each file
// it takes is checked again where it uses it. Without a keyring nothing is
// checked and nothing held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Holds the patch directory dir and checks it against the keyring: 0 when it
// is authentic and intact, or when the appliance has no keyring (one log line
// says so); UPDT_ERR_NOT_AUTHENTIC otherwise, with the reason logged and the
// sentence in the message file. The archive is only sized here: it is hashed
// as it is read (UPDTPatchDigestIntact).
[[nodiscard]] int UPDTPatchAuthenticate(const char* dir);

// Enters the held directory, and writes to path (of size bytes) a path that
// leads to it whatever becomes of the patch directory's name: 0 (path
// unchanged when nothing is held), or UPDT_ERR_NOT_AUTHENTIC as a refusal.
[[nodiscard]] int UPDTPatchEnterHeld(char* path, size_t size);

// For -c: the same check of every file, without a keyring a failure. With
// options (nullptr-terminated, may be nullptr), the held patch's own updater
// is then started with them (UPDTPatchStart) and its status returned.
[[nodiscard]] int UPDTPatchCheckMode(const char* dir, char* const* options);

// Whether the checks at the point of use apply (a manifest was checked).
[[nodiscard]] bool UPDTPatchAuthenticated();

// The held patch directory's descriptor, or -1 when nothing is held.
[[nodiscard]] int UPDTPatchHeldDir();

// The checked manifest lists rel as a file (false when nothing was checked).
[[nodiscard]] bool UPDTPatchListed(const std::string& rel);

// The file at path is the patch's file rel as signed (true when nothing was
// checked at the start); a mismatch is logged.
[[nodiscard]] bool UPDTPatchFileIntact(const std::string& rel, const char* path);

// The bytes of the patch's file rel, hashed as the run read them, are the
// signed ones (true when nothing was checked); a mismatch is logged with shown.
[[nodiscard]] bool UPDTPatchDigestIntact(const std::string& rel, const unsigned char* digest, int64_t size,
                                         const char* shown);

// The folder at dir holds exactly the patch's folder rel as signed (or, where
// the manifest lists rel as a file, dir is that file).
[[nodiscard]] bool UPDTPatchTreeIntact(const std::string& rel, const char* dir);
