// kestpatch: builds a patch directory from a description, and checks a patch
// before it is rehearsed or shipped.
//
//   kestpatch build [--updater PATH] [--set KEY=VALUE]... DESCRIPTION OUTDIR
//   kestpatch lint [--json] [--matrix FILE] PATCHDIR
//   kestpatch info [--json] PATCHDIR
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/proc.h"
#include "kestpatch.h"

namespace {

int Usage() {
  fputs(
      "usage: kestpatch build [--updater PATH] [--set KEY=VALUE]... DESCRIPTION OUTDIR\n"
      "       kestpatch lint [--json] [--matrix FILE] PATCHDIR\n"
      "       kestpatch info [--json] PATCHDIR\n",
      stderr);
  return 2;
}

int BuildCommand(int argc, char** argv) {
  std::vector<std::string> sets, positional;
  std::string updater;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--updater" && i + 1 < argc)
      updater = argv[++i];
    else if (a == "--set" && i + 1 < argc)
      sets.push_back(argv[++i]);
    else if (a.rfind("--", 0) == 0)
      return Usage();
    else
      positional.push_back(a);
  }
  if (positional.size() != 2) return Usage();
  const std::string& desc = positional[0];
  std::ifstream in(desc);
  if (!in) {
    fprintf(stderr, "kestpatch: %s cannot be read\n", desc.c_str());
    return 1;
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
    if (!kestpatch::Override(s, &d, &err)) {
      fprintf(stderr, "kestpatch: %s\n", err.c_str());
      return 1;
    }
  // A program given on the command line is found from the current directory.
  char real[PATH_MAX];
  if (!updater.empty()) d.updater = realpath(updater.c_str(), real) ? real : updater;
  std::string base = desc.find('/') == std::string::npos ? "." : desc.substr(0, desc.rfind('/'));
  if (!kestpatch::Build(d, base, positional[1], &err)) {
    fprintf(stderr, "kestpatch: %s\n", err.c_str());
    return 1;
  }
  printf("%s: patch built\n", positional[1].c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  VLIBCProcInit();
  if (argc < 2) return Usage();
  if (!strcmp(argv[1], "build")) return BuildCommand(argc, argv);
  // lint and info: [--json] [--matrix FILE] (lint only) before the patch.
  bool lint = !strcmp(argv[1], "lint"), json = false;
  std::string matrix, patch;
  if (!lint && strcmp(argv[1], "info")) return Usage();
  for (int i = 2; i < argc; ++i) {
    if (!strcmp(argv[i], "--json"))
      json = true;
    else if (lint && !strcmp(argv[i], "--matrix") && i + 1 < argc)
      matrix = argv[++i];
    else if (argv[i][0] == '-' || !patch.empty())
      return Usage();
    else
      patch = argv[i];
  }
  if (patch.empty()) return Usage();
  if (!matrix.empty()) return kestpatch::LintMatrix(patch, matrix, json);
  return lint ? kestpatch::Lint(patch, json) : kestpatch::Info(patch, json);
  return Usage();
}
