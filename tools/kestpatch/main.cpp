// kestpatch: builds a patch directory from a description, and checks a patch
// before it is rehearsed or shipped.
//
//   kestpatch build [--updater PATH] [--set KEY=VALUE]... [SIGNING [--pack FILE]] DESCRIPTION OUTDIR
//   kestpatch sign SIGNING [--pack FILE] PATCHDIR
//   kestpatch pack PATCHDIR FILE
//   kestpatch verify --keyring CA.pem [--copy] PATCH
//   kestpatch lint [--json] [--keyring CA.pem] [--matrix FILE] PATCH
//   kestpatch info [--json] [--keyring CA.pem] PATCH
//   kestpatch index --expires DURATION [--serial N] [--keyring CA.pem] [--delta FILE]... SIGNING OUTDIR
//                   RELEASE...
//   kestpatch delta --from OLD [--keyring CA.pem] SIGNING [--pack FILE] NEW OUTDIR
//
// PATCH is a patch directory or a patch file (kestpatch pack).
//   kestpatch --help | --version
//
// SIGNING is --cert CERT --key KEY [--chain FILE] [--pass-file FILE | --pass-env VAR]:
// the key's passphrase (a token's PIN) is never an argument. KEY is a PEM file
// or the PKCS#11 URI of a key in a token.
#include <sys/stat.h>
#include <unistd.h>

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
#include "contract/patch_layout.h"
#include "core/proc.h"
#include "kestpatch.h"
#include "patchsig/index.h"
#include "patchsig/pack.h"

namespace {

const char kUsage[] =
    "usage: kestpatch build [--updater PATH] [--set KEY=VALUE]... [SIGNING [--pack FILE]] DESCRIPTION OUTDIR\n"
    "       kestpatch sign SIGNING [--pack FILE] PATCHDIR\n"
    "       kestpatch pack PATCHDIR FILE\n"
    "       kestpatch verify --keyring CA.pem [--copy] PATCH\n"
    "       kestpatch lint [--json] [--keyring CA.pem] [--matrix FILE] PATCH\n"
    "       kestpatch info [--json] [--keyring CA.pem] PATCH\n"
    "       kestpatch index --expires DURATION [--serial N] [--keyring CA.pem] [--delta FILE]... SIGNING OUTDIR\n"
    "                       RELEASE...\n"
    "       kestpatch delta --from OLD [--keyring CA.pem] SIGNING [--pack FILE] NEW OUTDIR\n"
    "       kestpatch --help | --version\n"
    "SIGNING: --cert CERT --key KEY [--chain FILE] [--pass-file FILE | --pass-env VAR]\n"
    "PATCH: a patch directory or a patch file; RELEASE, OLD, NEW: a signed patch file\n"
    "\n"
    "build   makes the patch directory OUTDIR (which must not exist) from DESCRIPTION\n"
    "sign    signs a built patch: its manifest and the manifest's signature\n"
    "pack    writes a built, signed patch as one file (a tar) that appliances unpack as they verify it\n"
    "verify  checks a patch against a keyring as an appliance with it would\n"
    "lint    checks a patch without root or an appliance, one verdict per rule\n"
    "info    what a built patch holds: version fields, files and sizes, archive blocks, list and signature\n"
    "index   writes OUTDIR/" UPDT_INDEX_FILE
    " and its signature: the current release file of each model, until when, and deltas to it\n"
    "delta   makes the delta release OUTDIR of NEW for appliances running OLD's build: each file of NEW's\n"
    "        archive copied from the appliance, patched from its old file, or sent whole\n"
    "\n"
    "  --updater PATH     build: the updater program that goes into the patch\n"
    "  --set KEY=VALUE    build: sets or replaces one line of the description\n"
    "  --cert CERT        build, sign, index, delta: the signing certificate (PEM)\n"
    "  --key KEY          build, sign, index, delta: its private key (PEM), or a key's PKCS#11 URI (pkcs11:...)\n"
    "  --chain FILE       build, sign, index, delta: certificates between it and the authority\n"
    "  --pass-file FILE   build, sign, index, delta: the key's passphrase (a token's PIN) is the file's first line\n"
    "  --pass-env VAR     build, sign, index, delta: the key's passphrase (a token's PIN) is this variable's value\n"
    "  --pack FILE        build, sign, delta: also write the signed patch as the file FILE\n"
    "  --keyring CA.pem   verify, lint, info, index, delta: the authorities to check the signature against\n"
    "  --copy             verify: PATCHDIR is a recovery copy, which holds only some of the files\n"
    "  --json             lint, info: one JSON document on stdout\n"
    "  --matrix FILE      lint: the result predicted for each variant of a rehearsal matrix\n"
    "  --expires DURATION index: appliances take the index for this long from now: 7d, 12h, 30m\n"
    "  --serial N         index: its serial (default: one above OUTDIR/" UPDT_INDEX_FILE
    "'s, else the Unix time)\n"
    "  --from OLD         delta: the full release file the appliances it is for run\n"
    "  --delta FILE       index: a delta release file (kestpatch delta --pack) to one of the releases\n"
    "  -h, --help         this text\n"
    "  --version          the version of kestpatch\n";

int Help() {
  fputs(kUsage, stdout);
  return kest::cli::kExitOk;
}

int Exit(const kest::Error& e) { return kest::cli::Exit("kestpatch", e); }
int Refuse(const std::string& why) { return Exit(kest::UsageError(why)); }

bool IsSigningOption(const std::string& a) {
  return a == "--cert" || a == "--key" || a == "--chain" || a == "--pass-file" || a == "--pass-env";
}

// One signing option at argv[*i] with its value; false when it is none.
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

// Both the certificate and the key, and at most one source of the passphrase;
// "" or why not.
std::string SigningIncomplete(const kestpatch::SignKeys& keys) {
  if (keys.cert.empty() || keys.key.empty()) return "signing needs both --cert and --key";
  if (!keys.passFile.empty() && !keys.passEnv.empty())
    return "give the passphrase by --pass-file or --pass-env, not both";
  // A PIN in the URI would be an argument every user of the machine can read.
  if (keys.key.rfind("pkcs11:", 0) == 0 && keys.key.find("pin-value=") != std::string::npos)
    return "the key's URI holds its PIN (pin-value): give the PIN by --pass-file or --pass-env";
  return "";
}

// --pack FILE after a signed patch is made; kExitOk, or the failure told.
int PackAfter(const std::string& patch, const std::string& file) {
  if (file.empty()) return kest::cli::kExitOk;
  kest::Error err;
  if (!kestpatch::Pack(patch, file, &err)) return Exit(err);
  printf("%s: patch file written\n", file.c_str());
  return kest::cli::kExitOk;
}

// A patch a command is given that is not there is named as missing, before
// anything is read from it; false with *err unless it is a directory.
bool PatchDirThere(const std::string& patch, kest::Error* err) {
  struct stat st;
  if (stat(patch.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  const char* why = errno == ENOENT ? "no such patch directory" : "not a patch directory";
  *err = kest::InputError(patch + ": " + why);
  return false;
}

// Where the updater that goes into a patch is, as " (the installed one is
// PATH)": beside an installed kestpatch, else in the build kestpatch comes
// from; "" when neither has one.
std::string KnownUpdater() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self, std::string(self).rfind('/'));
    char real[PATH_MAX];
    std::string installed = dir + "/" KEST_HELPER_RELDIR "/" UPDT_PATCH_UPDATER;
    if (access(installed.c_str(), X_OK) == 0 && realpath(installed.c_str(), real))
      return std::string(" (the installed one is ") + real + ")";
  }
  return access(KEST_BUILT_UPDATER, X_OK) == 0 ? " (this build's is " KEST_BUILT_UPDATER ")" : "";
}

int SignCommand(int argc, char** argv) {
  kestpatch::SignKeys keys;
  std::vector<std::string> positional;
  std::string pack;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Help();
    if ((IsSigningOption(a) || a == "--pack") && i + 1 == argc) return Refuse("option '" + a + "' needs a value");
    if (SigningOption(argc, argv, &i, &keys)) continue;
    if (a == "--pack") {
      pack = argv[++i];
      continue;
    }
    if (a.size() > 1 && a[0] == '-') return Refuse("unknown option '" + a + "' of sign");
    positional.push_back(a);
  }
  if (positional.size() != 1) return Refuse("sign takes one PATCHDIR, " + std::to_string(positional.size()) + " given");
  std::string why = SigningIncomplete(keys);
  if (!why.empty()) return Refuse(why);
  kest::Error err;
  if (!PatchDirThere(positional[0], &err)) return Exit(err);
  if (!kestpatch::Sign(positional[0], keys, &err)) return Exit(err);
  printf("%s: patch signed\n", positional[0].c_str());
  return PackAfter(positional[0], pack);
}

int PackCommand(int argc, char** argv) {
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Help();
    if (a.size() > 1 && a[0] == '-') return Refuse("unknown option '" + a + "' of pack");
    positional.push_back(a);
  }
  if (positional.size() != 2)
    return Refuse("pack takes PATCHDIR and FILE, " + std::to_string(positional.size()) + " given");
  kest::Error err;
  if (!PatchDirThere(positional[0], &err)) return Exit(err);
  return PackAfter(positional[0], positional[1]);
}

int BuildCommand(int argc, char** argv) {
  std::vector<std::string> sets, positional;
  std::string updater, pack;
  kestpatch::SignKeys keys;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help")
      return Help();
    else if ((a == "--updater" || a == "--set" || a == "--pack" || IsSigningOption(a)) && i + 1 == argc)
      return Refuse("option '" + a + "' needs a value");
    else if (SigningOption(argc, argv, &i, &keys))
      continue;
    else if (a == "--updater")
      updater = argv[++i];
    else if (a == "--set")
      sets.push_back(argv[++i]);
    else if (a == "--pack")
      pack = argv[++i];
    else if (a.size() > 1 && a[0] == '-')
      return Refuse("unknown option '" + a + "' of build");
    else
      positional.push_back(a);
  }
  if (positional.size() != 2)
    return Refuse("build takes DESCRIPTION and OUTDIR, " + std::to_string(positional.size()) + " given");
  if (std::string why = keys.Given() ? SigningIncomplete(keys) : ""; !why.empty()) return Refuse(why);
  if (!pack.empty() && !keys.Given()) return Refuse("--pack needs a signed patch: give --cert and --key");
  const std::string& desc = positional[0];
  std::ifstream in(desc);
  if (!in) {
    const char* why = errno == ENOENT ? "no such description" : strerror(errno);
    return Exit(kest::InputError(desc + ": " + why));
  }
  // The patch is made in a new folder of an existing one.
  const std::string& out = positional[1];
  const size_t slash = out.find_last_of('/', out.find_last_not_of('/'));
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
  struct stat st;
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Exit(kest::InputError(parent + ": no such directory to make the patch " + out + " in"));
  std::stringstream text;
  text << in.rdbuf();
  kestpatch::Description d;
  kest::Error err;
  if (!kestpatch::Parse(text.str(), &d, &err)) {
    err.message = desc + ": " + err.message;
    return Exit(err);
  }
  for (auto& s : sets)
    if (!kestpatch::Override(s, &d, &err)) return Exit(err);
  // A program given on the command line is found from the current directory.
  char real[PATH_MAX];
  if (!updater.empty()) d.updater = realpath(updater.c_str(), real) ? real : updater;
  // What is wrong with the description (and its --set) is said of the description;
  // a missing updater with where one is.
  if (!kestpatch::Check(d, &err)) {
    if (d.updater.empty() && err.message.find("names no updater") != std::string::npos) err.message += KnownUpdater();
    err.message = desc + ": " + err.message;
    return Exit(err);
  }
  std::string base = desc.find('/') == std::string::npos ? "." : desc.substr(0, desc.rfind('/'));
  if (!kestpatch::Build(d, base, positional[1], keys, &err)) return Exit(err);
  printf("%s: patch built%s\n", positional[1].c_str(), keys.Given() ? " and signed" : "");
  return PackAfter(positional[1], pack);
}

// lint, info and verify: [--json] (lint, info), [--keyring FILE] (all three),
// [--copy] (verify), [--matrix FILE] (lint) and the patch.
int PatchCommand(int argc, char** argv) {
  const std::string cmd = argv[1];
  const bool lint = cmd == "lint", verify = cmd == "verify";
  bool json = false, copy = false;
  std::string matrix, keyring;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Help();
    if (a == "--json" && !verify)
      json = true;
    else if (a == "--copy" && verify)
      copy = true;
    else if (((lint && a == "--matrix") || a == "--keyring") && i + 1 == argc)
      return Refuse("option '" + a + "' needs a value");
    else if (lint && a == "--matrix")
      matrix = argv[++i];
    else if (a == "--keyring")
      keyring = argv[++i];
    else if (a.size() > 1 && a[0] == '-')
      return Refuse("unknown option '" + a + "' of " + cmd);
    else
      positional.push_back(a);
  }
  if (positional.size() != 1) return Refuse(cmd + " takes one PATCH, " + std::to_string(positional.size()) + " given");
  std::string patch = positional[0];
  // Lint's rules say what appliances make of a patch; a patch that is not there is another matter.
  struct stat st;
  if (stat(patch.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
    const char* why = errno == ENOENT ? "no such patch directory or file" : "not a patch directory or file";
    return Exit(kest::InputError(patch + ": " + why));
  }
  const bool file = S_ISREG(st.st_mode);
  if (!matrix.empty() && stat(matrix.c_str(), &st) != 0)
    return Exit(kest::InputError(matrix + ": no such matrix file"));
  if (verify && keyring.empty()) return Refuse("verify needs --keyring CA.pem");
  if (!keyring.empty() && stat(keyring.c_str(), &st) != 0) return Exit(kest::InputError(keyring + ": no such keyring"));
  // A patch file is read as the updater reads it, into a folder of its own;
  // verify checks the signature on the way, as an appliance does.
  kestpatch::UnpackedFile unpacked;
  if (file) {
    KEST_UNPACK u;
    kest::Error err;
    if (!kestpatch::UnpackFile(patch, verify ? keyring : "", &unpacked, &u, &err)) {
      if (!verify) {
        err.message = patch + ": " + err.message;
        return Exit(err);
      }
      // verify's verdict, on stdout as for a patch directory
      printf("%s: not authentic: %s\n", patch.c_str(), err.message.c_str());
      return kest::cli::ExitStatus(err);
    }
    patch = unpacked.dir;
  }
  if (verify) return kestpatch::Verify(patch, keyring, copy);
  if (!matrix.empty()) return kestpatch::LintMatrix(patch, matrix, json, keyring);
  return lint ? kestpatch::Lint(patch, json, keyring) : kestpatch::Info(patch, json, keyring);
}

// index: --expires DURATION, [--serial N], [--keyring FILE], the signing
// options, OUTDIR and the release files.
int IndexCommand(int argc, char** argv) {
  kestpatch::IndexRequest q;
  std::string expires;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Help();
    if ((IsSigningOption(a) || a == "--expires" || a == "--serial" || a == "--keyring" || a == "--delta") &&
        i + 1 == argc)
      return Refuse("option '" + a + "' needs a value");
    if (SigningOption(argc, argv, &i, &q.keys)) continue;
    if (a == "--delta") {
      q.deltas.push_back(argv[++i]);
    } else if (a == "--expires") {
      expires = argv[++i];
    } else if (a == "--serial") {
      const std::string n = argv[++i];
      if (!KESTIndexSerialParse(n, &q.serial))
        return Refuse("--serial takes a decimal from 1 to 18446744073709551615, not '" + n + "'");
      q.serialGiven = true;
    } else if (a == "--keyring") {
      q.keyring = argv[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return Refuse("unknown option '" + a + "' of index");
    } else {
      positional.push_back(a);
    }
  }
  if (expires.empty()) return Refuse("index needs --expires DURATION (7d, 12h, 30m)");
  if (!kestpatch::ParseDuration(expires, &q.expiresIn))
    return Refuse("--expires takes a number of days, hours or minutes (7d, 12h, 30m), not '" + expires + "'");
  if (positional.size() < 2)
    return Refuse("index takes OUTDIR and at least one RELEASE, " + std::to_string(positional.size()) + " given");
  if (std::string why = SigningIncomplete(q.keys); !why.empty()) return Refuse(why);
  q.outdir = positional[0];
  q.releases.assign(positional.begin() + 1, positional.end());
  struct stat st;
  if (stat(q.outdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Exit(kest::InputError(q.outdir + (errno == ENOENT ? ": no such directory" : ": not a directory")));
  std::vector<std::string> files = q.releases;
  files.insert(files.end(), q.deltas.begin(), q.deltas.end());
  for (const std::string& r : files)
    if (stat(r.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return Exit(kest::InputError(r + (errno == ENOENT ? ": no such release file" : ": not a release file")));
  if (!q.keyring.empty() && stat(q.keyring.c_str(), &st) != 0)
    return Exit(kest::InputError(q.keyring + ": no such keyring"));
  kest::Error err;
  if (!kestpatch::WriteIndex(q, &err)) return Exit(err);
  return kest::cli::kExitOk;
}

// delta: --from OLD, [--keyring FILE], the signing options, [--pack FILE], NEW and OUTDIR.
int DeltaCommand(int argc, char** argv) {
  kestpatch::DeltaRequest q;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Help();
    if ((IsSigningOption(a) || a == "--from" || a == "--pack" || a == "--keyring") && i + 1 == argc)
      return Refuse("option '" + a + "' needs a value");
    if (SigningOption(argc, argv, &i, &q.keys)) continue;
    if (a == "--from") {
      q.from = argv[++i];
    } else if (a == "--pack") {
      q.pack = argv[++i];
    } else if (a == "--keyring") {
      q.keyring = argv[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return Refuse("unknown option '" + a + "' of delta");
    } else {
      positional.push_back(a);
    }
  }
  if (q.from.empty()) return Refuse("delta needs --from OLD, the release the appliances run");
  if (positional.size() != 2)
    return Refuse("delta takes NEW and OUTDIR, " + std::to_string(positional.size()) + " given");
  if (std::string why = SigningIncomplete(q.keys); !why.empty()) return Refuse(why);
  q.release = positional[0];
  q.out = positional[1];
  struct stat st;
  for (const std::string& r : {q.from, q.release})
    if (stat(r.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return Exit(kest::InputError(r + (errno == ENOENT ? ": no such release file" : ": not a release file")));
  if (!q.keyring.empty() && stat(q.keyring.c_str(), &st) != 0)
    return Exit(kest::InputError(q.keyring + ": no such keyring"));
  kest::Error err;
  if (!kestpatch::MakeDelta(q, &err)) return Exit(err);
  return kest::cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  VLIBCProcInit();
  if (argc < 2) {
    fputs(kUsage, stderr);
    return kest::cli::kExitUsage;
  }
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") return Help();
  if (cmd == "--version") return kest::cli::Version("kestpatch");
  if (cmd == "build") return BuildCommand(argc, argv);
  if (cmd == "sign") return SignCommand(argc, argv);
  if (cmd == "pack") return PackCommand(argc, argv);
  if (cmd == "lint" || cmd == "info" || cmd == "verify") return PatchCommand(argc, argv);
  if (cmd == "index") return IndexCommand(argc, argv);
  if (cmd == "delta") return DeltaCommand(argc, argv);
  if (cmd[0] == '-') return Refuse("unknown option '" + cmd + "'");
  return Refuse("unknown command '" + cmd + "'" +
                kest::cli::DidYouMean(cmd, {"build", "sign", "pack", "verify", "lint", "info", "index", "delta"}));
}
