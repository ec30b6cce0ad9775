// kestpatch: builds a patch directory from a description, and checks a patch
// before it is rehearsed or shipped.
//
//   kestpatch build [--updater PATH] [--set KEY=VALUE]... DESCRIPTION OUTDIR
//   kestpatch lint [--json] [--matrix FILE] PATCHDIR
//   kestpatch info [--json] PATCHDIR
//   kestpatch --help | --version
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "core/proc.h"
#include "kestpatch.h"

namespace {

const char kUsage[] =
    "usage: kestpatch build [--updater PATH] [--set KEY=VALUE]... DESCRIPTION OUTDIR\n"
    "       kestpatch lint [--json] [--matrix FILE] PATCHDIR\n"
    "       kestpatch info [--json] PATCHDIR\n"
    "       kestpatch --help | --version\n"
    "\n"
    "build  makes the patch directory OUTDIR (which must not exist) from DESCRIPTION\n"
    "lint   checks a patch without root or an appliance, one verdict per rule\n"
    "info   what a built patch holds: version fields, files and sizes, archive blocks, list status\n"
    "\n"
    "  --updater PATH    build: the updater program that goes into the patch\n"
    "  --set KEY=VALUE   build: sets or replaces one line of the description\n"
    "  --json            lint, info: one JSON document on stdout\n"
    "  --matrix FILE     lint: the result predicted for each variant of a rehearsal matrix\n"
    "  -h, --help        this text\n"
    "  --version         the version of kestpatch\n";

int Help() {
  fputs(kUsage, stdout);
  return 0;
}

int Refuse(const std::string& why) { return kest::cli::Refuse("kestpatch", why); }

int BuildCommand(int argc, char** argv) {
  std::vector<std::string> sets, positional;
  std::string updater;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help")
      return Help();
    else if ((a == "--updater" || a == "--set") && i + 1 == argc)
      return Refuse("option '" + a + "' needs a value");
    else if (a == "--updater")
      updater = argv[++i];
    else if (a == "--set")
      sets.push_back(argv[++i]);
    else if (a.size() > 1 && a[0] == '-')
      return Refuse("unknown option '" + a + "' of build");
    else
      positional.push_back(a);
  }
  if (positional.size() != 2)
    return Refuse("build takes DESCRIPTION and OUTDIR, " + std::to_string(positional.size()) + " given");
  const std::string& desc = positional[0];
  std::ifstream in(desc);
  if (!in) {
    fprintf(stderr, "kestpatch: %s: %s\n", desc.c_str(), errno == ENOENT ? "no such description" : strerror(errno));
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  kestpatch::Description d;
  std::string err;
  if (!kestpatch::Parse(text.str(), &d, &err)) {
    fprintf(stderr, "kestpatch: %s: %s\n", desc.c_str(), err.c_str());
    return 1;
  }
  for (auto& s : sets)
    if (!kestpatch::Override(s, &d, &err)) return Refuse(err);
  // A program given on the command line is found from the current directory.
  char real[PATH_MAX];
  if (!updater.empty()) d.updater = realpath(updater.c_str(), real) ? real : updater;
  // What is wrong with the description (and its --set) is said of the description.
  if (!kestpatch::Check(d, &err)) {
    fprintf(stderr, "kestpatch: %s: %s\n", desc.c_str(), err.c_str());
    return 1;
  }
  std::string base = desc.find('/') == std::string::npos ? "." : desc.substr(0, desc.rfind('/'));
  if (!kestpatch::Build(d, base, positional[1], &err)) {
    fprintf(stderr, "kestpatch: %s\n", err.c_str());
    return 1;
  }
  printf("%s: patch built\n", positional[1].c_str());
  return 0;
}

// lint and info: [--json] [--matrix FILE] (lint only) and the patch.
int LintInfoCommand(int argc, char** argv) {
  const std::string cmd = argv[1];
  const bool lint = cmd == "lint";
  bool json = false;
  std::string matrix;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Help();
    if (a == "--json")
      json = true;
    else if (lint && a == "--matrix" && i + 1 == argc)
      return Refuse("option '--matrix' needs a value");
    else if (lint && a == "--matrix")
      matrix = argv[++i];
    else if (a.size() > 1 && a[0] == '-')
      return Refuse("unknown option '" + a + "' of " + cmd);
    else
      positional.push_back(a);
  }
  if (positional.size() != 1)
    return Refuse(cmd + " takes one PATCHDIR, " + std::to_string(positional.size()) + " given");
  const std::string& patch = positional[0];
  // Lint's rules say what appliances make of a patch; a patch that is not there is another matter.
  struct stat st;
  if (stat(patch.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "kestpatch: %s: %s\n", patch.c_str(),
            errno == ENOENT ? "no such patch directory" : "not a patch directory");
    return 2;
  }
  if (!matrix.empty() && stat(matrix.c_str(), &st) != 0) {
    fprintf(stderr, "kestpatch: %s: no such matrix file\n", matrix.c_str());
    return 2;
  }
  if (!matrix.empty()) return kestpatch::LintMatrix(patch, matrix, json);
  return lint ? kestpatch::Lint(patch, json) : kestpatch::Info(patch, json);
}

}  // namespace

int main(int argc, char** argv) {
  VLIBCProcInit();
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") return Help();
  if (cmd == "--version") return kest::cli::Version("kestpatch");
  if (cmd == "build") return BuildCommand(argc, argv);
  if (cmd == "lint" || cmd == "info") return LintInfoCommand(argc, argv);
  if (cmd[0] == '-') return Refuse("unknown option '" + cmd + "'");
  return Refuse("unknown command '" + cmd + "'" + kest::cli::DidYouMean(cmd, {"build", "lint", "info"}));
}
