// The progress file the user interface follows while a run lasts
// (docs/results.md, "Progress file").
#pragma once

#define UPDT_PROGRESS_PATH "/tmp/update.progress"
