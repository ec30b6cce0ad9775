// The ending record every run of the updater leaves: where it is, and the
// words of its fields that its readers compare (docs/results.md, "Ending record").
#pragma once

#define UPDT_ENDING_DIR "/run/updater"
#define UPDT_ENDING_PATH UPDT_ENDING_DIR "/ending.json"

// The kind of a full update.
#define UPDT_KIND_FULL "full"
#define UPDT_KIND_SMALL "small"  // -r
#define UPDT_KIND_GROUP "group"  // -g

// Partitions and what a run left on them.
#define UPDT_PART_BOOT "second_boot"
#define UPDT_PART_FACTORY "factory"
#define UPDT_LEFT_UNCHANGED "unchanged"
#define UPDT_LEFT_CHANGED "changed"      // written, and neither verified nor put back
#define UPDT_LEFT_INSTALLED "installed"  // the new set written where nothing verifies it (small update)
#define UPDT_LEFT_VERIFIED "verified"    // the new set written and verified
#define UPDT_LEFT_RESTORED "restored"    // the old set put back from the backup
