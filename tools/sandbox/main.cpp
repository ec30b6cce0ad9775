// kest-sandbox: run a command inside a throw-away appliance.
//
//   kest-sandbox run APPLIANCE_DIR [--patch PATCH_DIR] -- COMMAND [ARG...]
//
// The current directory is visible read-only at the same path. With --patch the
// patch is copied onto the first volume as "upd@te" and the command starts there.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

volatile pid_t g_init = -1;

void OnStop(int) {
  if (g_init > 0) kill(g_init, SIGKILL);  // the whole appliance goes with its first process
}

int Usage() {
  fprintf(stderr, "usage: kest-sandbox run APPLIANCE_DIR [--patch PATCH_DIR] -- COMMAND [ARG...]\n");
  return 2;
}

std::string Absolute(const std::string& p) {
  char real[PATH_MAX];
  return realpath(p.c_str(), real) ? std::string(real) : p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || strcmp(argv[1], "run") != 0) return Usage();
  std::string dir = argv[2], patch;
  int i = 3;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (!strcmp(argv[i], "--patch") && i + 1 < argc)
      patch = Absolute(argv[++i]);
    else
      return Usage();
  }
  if (i >= argc - 1) return Usage();
  std::vector<std::string> cmd(argv + i + 1, argv + argc);

  std::string why;
  if (!kest::sandbox::Available(&why)) {
    fprintf(stderr, "kest-sandbox: %s\n", why.c_str());
    return 2;
  }
  kest::sandbox::Spec spec;
  if (!kest::sandbox::LoadSpec(dir, &spec, &why)) {
    fprintf(stderr, "kest-sandbox: %s\n", why.c_str());
    return 2;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return 2;
  spec.visible.push_back(cwd);
  if (!patch.empty()) spec.visible.push_back(patch);

  struct sigaction sa = {};
  sa.sa_handler = OnStop;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  auto app = kest::sandbox::Appliance::Start(spec, &why);
  if (!app) {
    fprintf(stderr, "kest-sandbox: the appliance did not start: %s\n", why.c_str());
    return 2;
  }
  g_init = app->init_pid();

  kest::sandbox::RunOptions opt;
  opt.cwd = cwd;
  opt.inherit_stdio = true;
  opt.timeout_s = 0;
  if (!patch.empty()) {
    std::string vol = spec.volumes.empty() ? "/tmp" : spec.volumes[0].path;
    std::string dst = vol + "/upd@te";
    auto r = app->Run({"/bin/cp", "-a", patch, dst});
    if (r.status != 0) {
      fprintf(stderr, "kest-sandbox: cannot copy the patch to %s: %s", dst.c_str(), r.err.c_str());
      return 2;
    }
    opt.cwd = dst;
  }
  auto res = app->Run(cmd, opt);
  fflush(stdout);
  auto lines = app->Syslog();
  printf("--- system log (%zu lines) ---\n", lines.size());
  for (auto& l : lines) printf("%s\n", l.text.c_str());
  fflush(stdout);
  return res.status < 0 ? 2 : res.status;
}
