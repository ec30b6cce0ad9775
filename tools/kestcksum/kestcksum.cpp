// kestcksum: makes "checksum.kest" for the files of a patch directory and
// verifies a directory against its list the way the updater does, with the
// checksum computed in-process so that it runs on any Linux machine.
#include "boot/kestcksum.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "boot/kestcksum_field.h"
#include "cli.h"
#include "core/buf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/raii.h"
#include "crc.h"
#include "list_write.h"

namespace {

// Goes to stderr with status 2 when no command is given, and to stdout with status 0 when help is
// asked for.
const char kUsage[] =
    "usage: kestcksum make [--trailer] DIR [FILE...]\n"
    "       kestcksum verify DIR\n"
    "       kestcksum --help | --version\n"
    "\n"
    "make    writes DIR/" KESTCKSUM_LIST_NAME
    " for FILE... (default: every file of DIR's top level)\n"
    "verify  checks DIR against its checksum.kest the way the updater does\n"
    "\n"
    "  --trailer    ends the list with the trailer line of totals\n"
    "  -h, --help   this text\n"
    "  --version    the version of kestcksum\n";

int Exit(const kest::Error& e) { return kest::cli::Exit("kestcksum", e); }
int Refuse(const std::string& why) { return Exit(kest::UsageError(why)); }

// Puts a name beside the hexadecimal result that Verify prints. The number is printed in any case,
// so a code without a case here still reaches the reader.
const char* CodeName(int code) {
  switch (code) {
    case 0:
      return "ok";
    case VERR_OPEN:
      return "VERR_OPEN";
    case VERR_READ:
      return "VERR_READ";
    case VERR_WRITE:
      return "VERR_WRITE";
    case VERR_SEEK:
      return "VERR_SEEK";
    case VERR_STAT:
      return "VERR_STAT";
    case VERR_NO_PATH:
      return "VERR_NO_PATH";
    case VERR_BAD_OFFSET:
      return "VERR_BAD_OFFSET";
    case VERR_CHECKSUM:
      return "VERR_CHECKSUM";
    case VERR_SYSTEM:
      return "VERR_SYSTEM";
    default:
      return "unknown";
  }
}

int Make(const std::string& dir, bool trailer, std::vector<std::string> names) {
  kest::Error err;
  if ((names.empty() && !kestlist::DefaultNames(dir, &names, &err)) || !kestlist::Write(dir, names, trailer, &err))
    return Exit(err);
  printf("%s/%s: %zu file line%s%s\n", dir.c_str(), KESTCKSUM_LIST_NAME, names.size(), names.size() == 1 ? "" : "s",
         trailer ? " and a trailer" : "");
  return kest::cli::kExitOk;
}

int Verify(const std::string& dir) {
  kest::Error err;
  KESTCKSUM_PLACE at;
  int rc = KestcksumVerifyWith(dir.c_str(), &err, &at, kestlist::InProcessSum);
  if (rc == 0) {
    printf("%s: verified\nresult 0x%04X %s\n", dir.c_str(), rc, CodeName(rc));
    return kest::cli::kExitOk;
  }
  // The verdict goes to stdout, as a success's does.
  const char* why = err.message.c_str();
  if (at.line > 0 && at.name[0])
    printf("%s/%s line %d (%s): %s\n", dir.c_str(), KESTCKSUM_LIST_NAME, at.line, at.name, why);
  else if (at.line > 0)
    printf("%s/%s line %d: %s\n", dir.c_str(), KESTCKSUM_LIST_NAME, at.line, why);
  else
    printf("%s/%s: %s\n", dir.c_str(), KESTCKSUM_LIST_NAME, why);
  printf("result 0x%04X %s\n", rc, CodeName(rc));
  return kest::cli::kExitFailed;
}

// What is not there is named, as kestpatch does: true when path is there (a
// directory when dir is set), else false with *err.
bool There(const std::string& path, bool dir, kest::Error* err) {
  struct stat st;
  const bool there = (dir ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0;
  if (there && (!dir || S_ISDIR(st.st_mode))) return true;
  *err = kest::InputError(path + ": " + (there ? "not a directory" : dir ? "no such directory" : "no such file"));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs(kUsage, stderr);
    return kest::cli::kExitUsage;
  }
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const std::string& a : args)
    if (a == "--")
      break;
    else if (a == "-h" || a == "--help")
      cmd = a;
  if (cmd == "-h" || cmd == "--help") {
    fputs(kUsage, stdout);
    return kest::cli::kExitOk;
  }
  if (cmd == "--version") return kest::cli::Version("kestcksum");
  if (cmd == "verify") {
    if (args.size() == 1 && args[0].rfind("-", 0) != 0) {
      kest::Error err;
      if (!There(args[0], true, &err)) return Exit(err);
      return Verify(args[0]);
    }
    if (!args.empty() && args[0].size() > 1 && args[0][0] == '-')
      return Refuse("unknown option '" + args[0] + "' of verify");
    return Refuse("verify takes one DIR, " + std::to_string(args.size()) + " given");
  }
  if (cmd != "make") {
    if (cmd[0] == '-') return Refuse("unknown option '" + cmd + "'");
    return Refuse("unknown command '" + cmd + "'" + kest::cli::DidYouMean(cmd, {"make", "verify"}));
  }
  // "--trailer" may stand anywhere before "--"; everything else is DIR, then files.
  bool trailer = false, optionsDone = false;
  std::vector<std::string> positional;
  for (const std::string& a : args) {
    if (!optionsDone && a == "--") {
      optionsDone = true;
    } else if (!optionsDone && a == "--trailer") {
      trailer = true;
    } else if (!optionsDone && a.size() > 1 && a[0] == '-') {
      return Refuse("unknown option '" + a + "' of make");
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty()) return Refuse("make needs DIR");
  std::string dir = positional[0];
  kest::Error err;
  if (!There(dir, true, &err)) return Exit(err);
  for (size_t i = 1; i < positional.size(); ++i)
    if (!There(dir + "/" + positional[i], false, &err)) return Exit(err);
  return Make(dir, trailer, std::vector<std::string>(positional.begin() + 1, positional.end()));
}
