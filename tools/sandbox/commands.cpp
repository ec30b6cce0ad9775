// The commands of kest-sandbox, once their command line is read.
#include "commands.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <json-c/json.h>

#include "cli.h"
#include "contract/patch_layout.h"

namespace kest::rehearsal {

using sandbox::Plan;

namespace {

// A report the command line names; false with *err when it cannot be written.
bool WriteHost(const std::string& path, const std::string& text, kest::Error* err) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  if (!f) *err = kest::InputError(path + " cannot be written");
  return static_cast<bool>(f);
}

// An appliance that cannot be set up or started exits as a usage error does
// (kest-sandbox(1)): the command line named it.
int SetupFailed(const std::string& message) { return kest::cli::Exit("kest-sandbox", kest::InputError(message)); }

}  // namespace

int RunCommand(const std::string& dir, const std::string& patch, const std::vector<std::string>& cmd,
               const Show& show) {
  kest::Error why;
  Plan plan;
  if (!kest::sandbox::LoadPlan(dir, &plan, &why)) return SetupFailed(why.message);
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return SetupFailed(kest::OsError(errno, "the working folder").message);
  plan.visible.push_back(cwd);
  if (!patch.empty()) plan.visible.push_back(patch);
  if (!show.keyring.empty()) {
    std::string pem = kest::sandbox::ReadHostFile(show.keyring);
    if (pem.empty()) return SetupFailed("the keyring " + show.keyring + " cannot be read");
    plan.files[UPDT_KEYRING_PATH] = pem;
  }
  Outcome out;
  if (!Session(plan, patch, cmd, cwd, show, &out)) return SetupFailed(out.error);
  fflush(stdout);
  PrintReport(out, plan, false);
  printf("--- exit status %d ---\n", out.status);
  // the command's own status; one that did not end by exit is the appliance's failure
  return out.status < 0 ? kest::cli::kExitUsage : out.status;
}

// The patch as the user named it: the file, not its unpacked copy.
std::string Shown(const std::string& patch, const VariantRun& run) {
  if (!run.show.patch_url.empty()) return run.show.patch_url;
  return run.show.patch_file.empty() ? patch : run.show.patch_file_name;
}

int RehearseOne(const std::string& appliance, const std::string& patch, const std::vector<std::string>& cmd,
                const VariantRun& run, bool json) {
  if (json) {
    Outcome out;
    out.name = appliance;
    Show quiet = run.show;
    quiet.capture = true;  // standard output carries the JSON alone
    if (!Session(run.plan, patch, cmd, "/", quiet, &out)) return SetupFailed(out.error);
    out.signature = PatchSignature(patch, run);
    json_object* j = OutcomeJson(out);
    json_object_object_add(j, "patch", json_object_new_string(Shown(patch, run).c_str()));
    puts(json_object_to_json_string_ext(j, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_put(j);
    return out.status != 0 ? kest::cli::kExitFailed : kest::cli::kExitOk;
  }
  // The command as it runs: a patch file's is the installed updater's -u.
  std::vector<std::string> shown = cmd;
  const std::string vol = run.plan.volumes.empty() ? "/tmp" : run.plan.volumes[0].path;
  if (!run.show.patch_url.empty())
    shown = PatchFileCommand(vol, cmd, run.show.patch_url);
  else if (!run.show.patch_file.empty())
    shown = PatchFileCommand(vol, cmd);
  printf("=== rehearsal of %s on %s: updater", Shown(patch, run).c_str(), appliance.c_str());
  for (size_t k = 1; k < shown.size(); ++k) printf(" %s", shown[k].c_str());
  printf(" ===\n");
  fflush(stdout);
  Outcome out;
  if (!Session(run.plan, patch, cmd, "/", run.show, &out)) return SetupFailed(out.error);
  PrintReport(out, run.plan, true);
  printf("=== outcome: exit status %d, final progress record \"%s\", %s ===\n", out.status, out.progress.c_str(),
         out.closing.c_str());
  printf("=== %s ===\n", kest::rehearsal::Explain(out).c_str());
  return out.status != 0 ? kest::cli::kExitFailed : kest::cli::kExitOk;
}

json_object* OutcomeJson(const Outcome& o) {
  json_object* j = json_object_new_object();
  json_object_object_add(j, "name", json_object_new_string(o.name.c_str()));
  json_object_object_add(j, "setup", json_object_new_string(o.setup.c_str()));
  if (!o.error.empty()) json_object_object_add(j, "error", json_object_new_string(o.error.c_str()));
  json_object_object_add(j, "status", json_object_new_int(o.status));
  json_object_object_add(j, "expected", json_object_new_int(o.expected));
  json_object_object_add(j, "as_expected", json_object_new_boolean(o.Passed()));
  json_object_object_add(j, "progress", json_object_new_string(o.progress.c_str()));
  json_object_object_add(j, "why", json_object_new_string(Explain(o).c_str()));
  json_object_object_add(j, "ms", json_object_new_int64(o.ms));
  // The signature as the appliance met it: signed or not, by whom, and whether its keyring verified it.
  const SignatureState& sig = o.signature;
  json_object* s = json_object_new_object();
  json_object_object_add(s, "signed", sig.known ? json_object_new_boolean(sig.is_signed) : nullptr);
  if (sig.known && sig.is_signed) {
    json_object_object_add(s, "signer", json_object_new_string(sig.signer.c_str()));
    json_object_object_add(s, "issuer", json_object_new_string(sig.issuer.c_str()));
  }
  json_object_object_add(s, "keyring", json_object_new_boolean(sig.keyring));
  if (sig.known && sig.keyring) json_object_object_add(s, "chains", json_object_new_boolean(sig.chains));
  if (sig.known && sig.keyring && !sig.chains)
    json_object_object_add(s, "error", json_object_new_string(sig.error.c_str()));
  json_object_object_add(j, "signature", s);
  // The updater's own record as it wrote it; null when it left none.
  json_object_object_add(j, "ending", o.ending.empty() ? nullptr : json_tokener_parse(o.ending.c_str()));
  return j;
}

int RehearseMatrix(const std::string& matrix, const std::vector<Variant>& variants, std::vector<VariantRun>& runs,
                   const std::string& patch, int jobs, int shard, int shards, const std::string& junit,
                   const std::string& html, bool json) {
  const long start = NowMs();
  if (json) SetMatrixLines(stderr);
  std::vector<Outcome> outcomes = RunMatrix(variants, runs, patch, jobs);
  if (g_stop) {
    fprintf(stderr, "kest-sandbox: interrupted; every appliance is torn down (%zu of %zu variants had finished)\n",
            outcomes.size(), variants.size());
    return kest::cli::kExitInterrupted;
  }
  int failed = 0;
  for (auto& o : outcomes) failed += !o.Passed();
  if (json) {
    for (size_t k = 0; k < outcomes.size() && k < runs.size(); ++k)
      outcomes[k].signature = PatchSignature(patch, runs[k]);
    json_object* j = json_object_new_object();
    json_object_object_add(j, "matrix", json_object_new_string(matrix.c_str()));
    json_object_object_add(j, "patch", json_object_new_string(Shown(patch, runs[0]).c_str()));
    json_object* list = json_object_new_array();
    for (auto& o : outcomes) json_object_array_add(list, OutcomeJson(o));
    json_object_object_add(j, "variants", list);
    json_object_object_add(j, "not_as_expected", json_object_new_int(failed));
    puts(json_object_to_json_string_ext(j, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
    fflush(stdout);  // whole, before the summary on standard error
    json_object_put(j);
  }
  fprintf(json ? stderr : stdout, "%zu variants%s: %zu as expected, %d not; %.1f s with %d at a time\n",
          outcomes.size(),
          shards > 1 ? (" (shard " + std::to_string(shard) + "/" + std::to_string(shards) + ")").c_str() : "",
          outcomes.size() - static_cast<size_t>(failed), failed, (NowMs() - start) / 1000.0, jobs);
  std::string suite = "rehearsal." + matrix.substr(matrix.rfind('/') == std::string::npos ? 0 : matrix.rfind('/') + 1);
  // Each report that cannot be written is told; the other is still written.
  int status = failed ? kest::cli::kExitFailed : kest::cli::kExitOk;
  kest::Error err;
  if (!junit.empty() && !WriteHost(junit, kest::rehearsal::JUnit(suite, outcomes), &err))
    status = kest::cli::Exit("kest-sandbox", err);
  if (!html.empty() &&
      !WriteHost(html, kest::rehearsal::Html("Rehearsal of " + matrix, Shown(patch, runs[0]), outcomes), &err))
    status = kest::cli::Exit("kest-sandbox", err);
  return status;
}

}  // namespace kest::rehearsal
