// The run options: filled from the command line once, kept for the whole run.
#pragma once

struct UPDT_OPTIONS {
  char volumePath[32];
  char language[8];
  char programPath[1024];
  char rootMountPoint[32];
  bool groupUpdate;
  bool decompress;
  bool smallUpdate;
  bool includeRecovery;
  bool altSuccessLetter;
  bool preHooks;
  bool postHooks;
  bool report;
  bool diskCheck;
  bool recoveryCheck;
  // Platform facts found at start-up.
  bool emmcBoot;
  bool networkInstall;
};

extern UPDT_OPTIONS g_updtOptions;

// Single-job modes.
[[nodiscard]] int UPDTBiosMode(const char* dir);
[[nodiscard]] int UPDTFactoryMode(const char* dir);
[[nodiscard]] int UPDTRecoveryCheckMode();
[[nodiscard]] int UPDTDiskCheckMode();
// --handover-check: each file of the hand-over record (contract/handover_record.h)
// on its volume, one line each and a summary on stdout: 0 when all are as
// recorded, UPDT_ERR_HANDOVER_CHANGED otherwise and when there is no usable record.
[[nodiscard]] int UPDTHandoverCheckMode();
// --status: the running release, the keyring's authorities, the recovery
// copy's release, the last update's ending record and the hand-over on
// g_updtOptions.volumePath, as text or JSON on stdout. Changes nothing: 0 when
// every part was read, UPDT_ERR_STATUS_UNREADABLE when one could not be.
[[nodiscard]] int UPDTStatusMode(bool json);
