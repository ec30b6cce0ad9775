// The commands of kest-sandbox, once their command line is read.
#include "commands.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "contract/patch_layout.h"

namespace kest::rehearsal {

using sandbox::Plan;

namespace {

bool WriteHost(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  if (!f) fprintf(stderr, "kest-sandbox: %s cannot be written\n", path.c_str());
  return static_cast<bool>(f);
}

}  // namespace

int RunCommand(const std::string& dir, const std::string& patch, const std::vector<std::string>& cmd,
               const Show& show) {
  std::string why;
  Plan plan;
  if (!kest::sandbox::LoadPlan(dir, &plan, &why)) {
    fprintf(stderr, "kest-sandbox: %s\n", why.c_str());
    return 2;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return 2;
  plan.visible.push_back(cwd);
  if (!patch.empty()) plan.visible.push_back(patch);
  if (!show.keyring.empty()) {
    std::ifstream in(show.keyring);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (pem.empty()) {
      fprintf(stderr, "kest-sandbox: the keyring %s cannot be read\n", show.keyring.c_str());
      return 2;
    }
    plan.files[UPDT_KEYRING_PATH] = pem;
  }
  Outcome out;
  if (!Session(plan, patch, cmd, cwd, show, &out)) {
    fprintf(stderr, "kest-sandbox: %s\n", out.error.c_str());
    return 2;
  }
  fflush(stdout);
  PrintReport(out, plan, false);
  printf("--- exit status %d ---\n", out.status);
  return out.status < 0 ? 2 : out.status;
}

int RehearseOne(const std::string& appliance, const std::string& patch, const std::vector<std::string>& options,
                const std::vector<std::string>& cmd, const VariantRun& run) {
  printf("=== rehearsal of %s on %s: updater", patch.c_str(), appliance.c_str());
  for (auto& o : options) printf(" %s", o.c_str());
  printf(" ===\n");
  fflush(stdout);
  Outcome out;
  if (!Session(run.plan, patch, cmd, "/", run.show, &out)) {
    fprintf(stderr, "kest-sandbox: %s\n", out.error.c_str());
    return 2;
  }
  PrintReport(out, run.plan, true);
  printf("=== outcome: exit status %d, final progress record \"%s\", %s ===\n", out.status, out.progress.c_str(),
         out.closing.c_str());
  printf("=== %s ===\n", kest::rehearsal::Explain(out).c_str());
  return out.status != 0;
}

int RehearseMatrix(const std::string& matrix, const std::vector<Variant>& variants, std::vector<VariantRun>& runs,
                   const std::string& patch, int jobs, int shard, int shards, const std::string& junit,
                   const std::string& html) {
  const long start = NowMs();
  std::vector<Outcome> outcomes = RunMatrix(variants, runs, patch, jobs);
  if (g_stop) {
    fprintf(stderr, "kest-sandbox: interrupted; every appliance is torn down (%zu of %zu variants had finished)\n",
            outcomes.size(), variants.size());
    return 130;
  }
  int failed = 0;
  for (auto& o : outcomes) failed += !o.Passed();
  printf("%zu variants%s: %zu as expected, %d not; %.1f s with %d at a time\n", outcomes.size(),
         shards > 1 ? (" (shard " + std::to_string(shard) + "/" + std::to_string(shards) + ")").c_str() : "",
         outcomes.size() - static_cast<size_t>(failed), failed, (NowMs() - start) / 1000.0, jobs);
  std::string suite = "rehearsal." + matrix.substr(matrix.rfind('/') == std::string::npos ? 0 : matrix.rfind('/') + 1);
  bool written = true;
  if (!junit.empty()) written &= WriteHost(junit, kest::rehearsal::JUnit(suite, outcomes));
  if (!html.empty()) written &= WriteHost(html, kest::rehearsal::Html("Rehearsal of " + matrix, patch, outcomes));
  if (!written) return 2;
  return failed ? 1 : 0;
}

}  // namespace kest::rehearsal
