// A patch file taken from a mirror (updater -u URL): who fetches it, and the
// limits of a download, as updater(8) documents them.
#pragma once

// The unprivileged system user the fetching child runs as; without it no
// download starts (scripts/install-deps makes it, as an appliance's image must).
#define UPDT_FETCH_USER "kestos-fetch"

enum : int {
  // Redirects followed, at most; one from https to http is refused.
  UPDT_DOWNLOAD_MAX_REDIRECTS = 5,
  // No byte for this long (and no connection in this time): the attempt is
  // cut and resumed. The default of -w, and its range.
  UPDT_DOWNLOAD_STALL_SECONDS = 30,
  UPDT_DOWNLOAD_STALL_SECONDS_MAX = 3600,
  // Retries: after 1, 2, 4, 8, 16 s (doubling, at most the last), at most
  // UPDT_DOWNLOAD_RETRIES in a row that bring no new byte, at most
  // UPDT_DOWNLOAD_RETRIES_ALL in all, and none later than
  // UPDT_DOWNLOAD_RETRY_SECONDS after the first failure of its row.
  UPDT_DOWNLOAD_RETRY_FIRST_WAIT = 1,
  UPDT_DOWNLOAD_RETRY_LAST_WAIT = 16,
  UPDT_DOWNLOAD_RETRIES = 5,
  UPDT_DOWNLOAD_RETRIES_ALL = 20,
  UPDT_DOWNLOAD_RETRY_SECONDS = 300,
};
