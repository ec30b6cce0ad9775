// The signing figure: a signed full update against an unsigned one.
#include "bench.h"

namespace kest::bench {

namespace {

// One full update of the signed patch, with the keyring (every check: the start
// check and those at the point of use) or without (nothing checked); its time in ms.
bool SignedUpdate(const Plan& plan, const std::string& patch, const std::string& keyring, double* ms) {
  auto app = StartWithPatch(plan, patch);
  if (!app) return false;
  if (!keyring.empty() && !app->Write(UPDT_KEYRING_PATH, keyring)) return false;
  kest::sandbox::RunOptions ro;
  ro.cwd = "/volume1/upd@te";
  double t0 = NowMs();
  auto res = app->Run({"./" UPDT_PATCH_UPDATER, "-v", "/volume1"}, ro);
  *ms = NowMs() - t0;
  bool checked = false;
  for (auto& line : app->SyslogTexts()) checked = checked || line.find("the patch is authentic") != std::string::npos;
  if (res.status != 0 || checked != !keyring.empty()) {
    fprintf(stderr, "signing: the update failed or %s checked (exit %d)\n%s", checked ? "was" : "was not", res.status,
            res.err.c_str());
    return false;
  }
  return true;
}

}  // namespace

int Signing(const Options& o) {
  Plan plan;
  if (o.patch.empty() || o.keyring.empty() || o.old_boot.empty() ||
      !LoadBenchSpec(o, 98304, kBigSystemKiB, kBigVolumeKiB, &plan))
    return 2;
  const std::string keyring = kest::sandbox::ReadHostFile(o.keyring);
  if (keyring.empty()) {
    fprintf(stderr, "kest-bench: %s cannot be read\n", o.keyring.c_str());
    return 2;
  }
  std::vector<double> with, without, ratio;
  for (int r = 0; r < o.runs; ++r) {
    // Back to back, the order alternating, so that a change of load falls on both.
    double w = 0, wo = 0;
    bool ok = r % 2 ? SignedUpdate(plan, o.patch, keyring, &w) && SignedUpdate(plan, o.patch, "", &wo)
                    : SignedUpdate(plan, o.patch, "", &wo) && SignedUpdate(plan, o.patch, keyring, &w);
    if (!ok) return 1;
    with.push_back(w);
    without.push_back(wo);
    ratio.push_back(w / wo);
    fprintf(stderr, "signing run %d: with the keyring %.1f ms, without %.1f ms, ratio %.3f\n", r + 1, w, wo,
            ratio.back());
  }
  fprintf(stderr, "signing: with ms [%s]; without ms [%s]\n", List(with).c_str(), List(without).c_str());
  printf(
      "signing: full update of %s with the keyring (the patch held, signature, SHA-256 of every file but the archive "
      "at the start, of the archive in the pass that feeds xz, of the boot images and packages where used) / without "
      "a keyring = %.3fx (target <= 1.02x on a quiet machine); medians %.1f ms / %.1f ms; %d paired runs; load %s\n",
      o.patch.c_str(), Median(ratio), Median(with), Median(without), o.runs, LoadAverage().c_str());
  return 0;
}

}  // namespace kest::bench
