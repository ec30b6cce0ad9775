// Checksum lists: KestcksumVerifyDetail over a small fixed directory. Its files
// are symbolic links, a pipe and a character device, whose crc and size come
// from their status, so their lines never start the checksum program. A name
// that reaches a directory or a regular file (".", "../x") does start it; a
// host cksum that refuses "-o 3" only makes that line fail.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "boot/kestcksum.h"
#include "fuzz_env.h"

namespace {

std::string g_dir, g_list;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kestfuzz::PrivateMounts(*argc, *argv, true);
  g_dir = kestfuzz::ScratchDir("cksum");
  g_list = kestfuzz::ScratchDir("cksumlist") + "/list";
  // The list itself is a link too, so naming it in the list costs no program run.
  if (symlink(g_list.c_str(), (g_dir + "/" KESTCKSUM_LIST_NAME).c_str()) != 0 ||
      symlink("0123456789", (g_dir + "/link").c_str()) != 0 || symlink("x", (g_dir + "/l").c_str()) != 0 ||
      mkfifo((g_dir + "/pipe").c_str(), 0644) != 0)
    kestfuzz::Fail("fixture");
  // Only root may make a device node; the target does without it otherwise.
  mknod((g_dir + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kestfuzz::WriteFile(g_list, data, size)) kestfuzz::Fail("write the list");
  kest::Error err;
  KESTCKSUM_PLACE at;
  memset(&at, 0x5a, sizeof at);
  int rc = KestcksumVerifyDetail(g_dir.c_str(), &err, &at);
  // For replaying an input by hand: what the verification said.
  if (getenv("KESTFUZZ_VERBOSE"))
    fprintf(stderr, "result 0x%04X line %d name [%s]: %s\n", rc, at.line, at.name, err.message.c_str());
  if (strnlen(at.name, sizeof at.name) >= sizeof at.name) kestfuzz::Fail("name not terminated");
  if ((rc == 0) != err.message.empty()) kestfuzz::Fail("reason disagrees with the result");
  if (rc != 0 && (err.domain != kest::Domain::kRecord || err.code != rc)) kestfuzz::Fail("error is not the result");
  if (at.line < 0) kestfuzz::Fail("negative line number");
  return 0;
}
