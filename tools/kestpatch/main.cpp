// kestpatch: builds a patch directory from a description, and checks a patch
// before it is rehearsed or shipped.
//
//   kestpatch build [--updater PATH] [--set KEY=VALUE]... [SIGNING] DESCRIPTION OUTDIR
//   kestpatch sign SIGNING PATCHDIR
//   kestpatch verify --keyring CA.pem PATCHDIR
//   kestpatch lint [--json] [--keyring CA.pem] PATCHDIR
//   kestpatch info [--json] PATCHDIR
//
// SIGNING is --cert CERT --key KEY [--chain FILE] [--pass-file FILE | --pass-env VAR]:
// the key's passphrase is never an argument.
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
      "usage: kestpatch build [--updater PATH] [--set KEY=VALUE]... [SIGNING] DESCRIPTION OUTDIR\n"
      "       kestpatch sign SIGNING PATCHDIR\n"
      "       kestpatch verify --keyring CA.pem PATCHDIR\n"
      "       kestpatch lint [--json] [--keyring CA.pem] PATCHDIR\n"
      "       kestpatch info [--json] PATCHDIR\n"
      "SIGNING: --cert CERT --key KEY [--chain FILE] [--pass-file FILE | --pass-env VAR]\n",
      stderr);
  return 2;
}

// One signing option at argv[*i] (its value taken too); false when a is none.
bool SigningOption(int argc, char** argv, int* i, kestpatch::SignKeys* keys) {
  std::string a = argv[*i];
  std::string* field = a == "--cert"        ? &keys->cert
                       : a == "--key"       ? &keys->key
                       : a == "--chain"     ? &keys->chain
                       : a == "--pass-file" ? &keys->passFile
                       : a == "--pass-env"  ? &keys->passEnv
                                            : nullptr;
  if (!field || *i + 1 >= argc) return false;
  *field = argv[++*i];
  return true;
}

// Both the certificate and the key, and at most one source of the passphrase.
bool SigningComplete(const kestpatch::SignKeys& keys) {
  return !keys.cert.empty() && !keys.key.empty() && (keys.passFile.empty() || keys.passEnv.empty());
}

int SignCommand(int argc, char** argv) {
  kestpatch::SignKeys keys;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    if (SigningOption(argc, argv, &i, &keys)) continue;
    if (argv[i][0] == '-') return Usage();
    positional.push_back(argv[i]);
  }
  if (positional.size() != 1 || !SigningComplete(keys)) return Usage();
  std::string err;
  if (!kestpatch::Sign(positional[0], keys, &err)) {
    fprintf(stderr, "kestpatch: %s\n", err.c_str());
    return 1;
  }
  printf("%s: patch signed\n", positional[0].c_str());
  return 0;
}

// verify and lint: --keyring FILE (and lint's --json) and the patch directory.
bool PatchArgs(int argc, char** argv, std::string* keyring, bool* json, std::string* patch) {
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keyring" && i + 1 < argc)
      *keyring = argv[++i];
    else if (a == "--json" && json)
      *json = true;
    else if (a.rfind("-", 0) == 0 || !patch->empty())
      return false;
    else
      *patch = a;
  }
  return !patch->empty();
}

int BuildCommand(int argc, char** argv) {
  std::vector<std::string> sets, positional;
  std::string updater;
  kestpatch::SignKeys keys;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (SigningOption(argc, argv, &i, &keys))
      continue;
    else if (a == "--updater" && i + 1 < argc)
      updater = argv[++i];
    else if (a == "--set" && i + 1 < argc)
      sets.push_back(argv[++i]);
    else if (a.rfind("--", 0) == 0)
      return Usage();
    else
      positional.push_back(a);
  }
  if (positional.size() != 2 || (keys.Given() && !SigningComplete(keys))) return Usage();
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
  if (!kestpatch::Build(d, base, positional[1], keys, &err)) {
    fprintf(stderr, "kestpatch: %s\n", err.c_str());
    return 1;
  }
  printf("%s: patch built%s\n", positional[1].c_str(), keys.Given() ? " and signed" : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  VLIBCProcInit();
  if (argc < 2) return Usage();
  if (!strcmp(argv[1], "build")) return BuildCommand(argc, argv);
  if (!strcmp(argv[1], "sign")) return SignCommand(argc, argv);
  std::string keyring, patch;
  bool json = false;
  if (!strcmp(argv[1], "verify") && PatchArgs(argc, argv, &keyring, nullptr, &patch) && !keyring.empty())
    return kestpatch::Verify(patch, keyring);
  if (!strcmp(argv[1], "lint") && PatchArgs(argc, argv, &keyring, &json, &patch))
    return kestpatch::Lint(patch, json, keyring);
  // info takes --json before the patch.
  json = argc == 4 && !strcmp(argv[2], "--json");
  if (!strcmp(argv[1], "info") && (argc == 3 || json)) return kestpatch::Info(argv[argc - 1], json);
  return Usage();
}
