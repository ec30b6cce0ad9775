// The patch's authenticity, when the appliance has a keyring: the signed
// manifest is checked once before the run changes anything, and each file the
// run takes from the patch again where it uses it (the patch stays on a shared
// volume meanwhile). Without a keyring nothing is checked.
#pragma once

#include <string>

// The patch directory dir against the keyring: 0 when it is authentic and
// intact, or when the appliance has no keyring (one log line says so);
// UPDT_ERR_NOT_AUTHENTIC otherwise, with the reason logged and the sentence in
// the message file. Keeps the manifest for the checks below.
int UPDTPatchAuthenticate(const char* dir);

// For -c: the same check, without a keyring a failure.
int UPDTPatchCheckMode(const char* dir);

// Whether the checks at the point of use apply (a manifest was checked).
bool UPDTPatchAuthenticated();

// The file at path is the patch's file rel as signed (true when nothing was
// checked at the start); a mismatch is logged.
bool UPDTPatchFileIntact(const std::string& rel, const char* path);

// The folder at dir holds exactly the patch's folder rel as signed (or, where
// the manifest lists rel as a file, dir is that file).
bool UPDTPatchTreeIntact(const std::string& rel, const char* dir);
