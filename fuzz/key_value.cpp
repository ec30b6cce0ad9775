// Key-value files: reading, section listing and the rewriting operations on a
// file of fuzzed bytes. Input: the key on the first line, the value (or the
// text that replaces the key in VLIBCFileReplaceSubStr) on the second, the
// file's bytes after them.
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/kv.h"
#include "core/kv_line.h"
#include "core/list.h"
#include "fuzz_env.h"

namespace {

std::string g_dir, g_file;

// A key the file format can hold as it stands: no blank, '=', quote or comment mark.
bool PlainKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

// What VLIBCFileGetKeyValue answers: the value, or nullopt-like false.
bool Get(const std::string& key, std::string* value) {
  // Exactly as large as the file: every value fits, and a write past it is caught.
  struct stat st;
  size_t cap = stat(g_file.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) + 1 : 1;
  std::unique_ptr<char[]> buf(new char[cap]);
  int n = VLIBCFileGetKeyValue(g_file.c_str(), key.c_str(), buf.get(), static_cast<int>(cap));
  if (n <= 0) return false;
  if (static_cast<size_t>(n) != strlen(buf.get()) + 1) kestfuzz::Fail("length is not the value's");
  *value = buf.get();
  return true;
}

// The rewrites leave no temporary copy behind, whatever happened.
void OnlyTheFile() {
  DIR* d = opendir(g_dir.c_str());
  if (!d) kestfuzz::Fail("opendir");
  int entries = 0;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++entries;
  closedir(d);
  if (entries != 1) kestfuzz::Fail("a temporary file was left next to the file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kestfuzz::PrivateMounts(*argc, *argv, false);
  g_dir = kestfuzz::ScratchDir("kv");
  g_file = g_dir + "/kestinfo.conf";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl1 = in.find('\n');
  size_t nl2 = nl1 == std::string_view::npos ? nl1 : in.find('\n', nl1 + 1);
  std::string key(in.substr(0, nl1));
  std::string value(nl1 == std::string_view::npos ? std::string_view() : in.substr(nl1 + 1, nl2 - nl1 - 1));
  std::string_view body = nl2 == std::string_view::npos ? std::string_view() : in.substr(nl2 + 1);
  // The operations take C strings.
  key.resize(strlen(key.c_str()));
  value.resize(strlen(value.c_str()));
  auto reset = [&] {
    if (!kestfuzz::WriteFile(g_file, body)) kestfuzz::Fail("write the file");
  };

  reset();
  std::string got;
  if (Get(key, &got)) {
    // The exact size fits; one byte less is refused without a write past it.
    std::unique_ptr<char[]> exact(new char[got.size() + 1]);
    int n = VLIBCFileGetKeyValue(g_file.c_str(), key.c_str(), exact.get(), static_cast<int>(got.size() + 1));
    if (n != static_cast<int>(got.size() + 1) || got != exact.get()) kestfuzz::Fail("exact buffer");
    std::unique_ptr<char[]> small(new char[got.size()]);
    if (VLIBCFileGetKeyValue(g_file.c_str(), key.c_str(), small.get(), static_cast<int>(got.size())) != -1 ||
        VLIBCErrorCode() != VERR_BUFFER_TOO_SMALL)
      kestfuzz::Fail("short buffer accepted");
  }
  VLIBCFileCheckKeyValue(g_file.c_str(), key.c_str(), value.c_str(), 1);
  StringList* sections = VLIBCListAlloc(64);
  if (!sections) kestfuzz::Fail("alloc");
  VLIBCFileEnumSection(g_file.c_str(), &sections);
  VLIBCListFree(sections);

  // Plain and quoted writes of the value: reading it back gives what was written.
  const char* formats[] = {nullptr, "%s=\"%s\"\n"};
  for (const char* format : formats) {
    reset();
    int rc = VLIBCFileSetKeyValue(g_file.c_str(), key.c_str(), value.c_str(), format);
    OnlyTheFile();
    if (rc != 1 || !PlainKey(key)) continue;
    std::string want = format ? value : std::string(KvTrim(value));
    bool found = Get(key, &got);
    if (!format && value.empty()) {
      if (found) kestfuzz::Fail("an empty plain value reads back as a value");
    } else if (!found || got != want) {
      kestfuzz::Fail("the value written does not read back");
    }
  }

  reset();
  int count = VLIBCFileReplaceSubStr(g_file.c_str(), key.c_str(), value.c_str());
  OnlyTheFile();
  if (count > 0 && key == value) {
    // Replacing a text by itself must give back the same bytes.
    FILE* fp = fopen(g_file.c_str(), "re");
    std::string after;
    char buf[4096];
    size_t n;
    while (fp && (n = fread(buf, 1, sizeof buf, fp)) > 0) after.append(buf, n);
    if (fp) fclose(fp);
    if (after != body) kestfuzz::Fail("replacing a text by itself changed the file");
  }
  return 0;
}
