// Service configuration: KESTServiceCfgValidate on a file of fuzzed bytes and,
// in the private mount namespace, the three layers of one service merged and
// queried, and a list written back. Input: the shipped description, then the
// override and the run-time layer, each after a line "%%" (a layer that is not
// given has no file).
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/list.h"
#include "fuzz_env.h"
#include "servicecfg/servicecfg.h"

namespace {

constexpr const char* kService = "fuzzsvc";
std::string g_file;
bool g_layers = false;
std::string g_paths[3];

std::vector<std::string> Items(const StringList* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->count; ++i) {
    const char* item = VLIBCListGet(list, i);
    items.emplace_back(item ? item : "");
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_layers = kestfuzz::PrivateMounts(*argc, *argv, false) && kestfuzz::MkdirAll(SERVICECFG_DEFAULT_DIR) &&
             kestfuzz::MkdirAll(SERVICECFG_OVERRIDE_DIR) && kestfuzz::MkdirAll(SERVICECFG_RUNTIME_DIR);
  g_file = kestfuzz::ScratchDir("svc") + "/service.cfg";
  for (int layer = 0; layer < 3; ++layer) {
    char path[4096];
    if (KESTServiceCfgPathGet(layer, kService, path, sizeof path) != 0) kestfuzz::Fail("layer path");
    g_paths[layer] = path;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (;;) {
    size_t sep = in.find("\n%%\n");
    if (sep == std::string_view::npos || parts.size() == 2) {
      parts.push_back(in);
      break;
    }
    parts.push_back(in.substr(0, sep + 1));
    in.remove_prefix(sep + 4);
  }
  if (!kestfuzz::WriteFile(g_file, parts[0])) kestfuzz::Fail("write");
  KESTServiceCfgValidate(g_file.c_str());
  if (!g_layers) return 0;

  for (int layer = 0; layer < 3; ++layer) {
    unlink(g_paths[layer].c_str());
    if (static_cast<size_t>(layer) < parts.size() && !kestfuzz::WriteFile(g_paths[layer], parts[layer]))
      kestfuzz::Fail("write a layer");
  }
  const int types[] = {SERVICECFG_INFO_VOLUME,           SERVICECFG_INFO_SHARE,
                       SERVICECFG_INFO_UPSTART,          SERVICECFG_INFO_SYSV,
                       SERVICECFG_INFO_REQUIRED_SERVICE, SERVICECFG_INFO_CONFLICT_SERVICE,
                       SERVICECFG_INFO_FIREWALL,         SERVICECFG_INFO_CUSTOM,
                       SERVICECFG_INFO_REQUEST_SERVICE};
  StringList* list = VLIBCListAlloc(256);
  if (!list) kestfuzz::Fail("alloc");
  for (int type : types) KESTServiceCfgConfigInfoGet(kService, type, &list);
  VLIBCListFree(list);

  char text[8];
  memset(text, 0x5a, sizeof text);
  if (KESTServiceCfgStringValueGet(kService, "service_name", text, sizeof text) == 1 &&
      strnlen(text, sizeof text) >= sizeof text)
    kestfuzz::Fail("string value not terminated");
  int32_t state = 0;
  int runKey = KESTServiceCfgRunKeyGet(kService, &state);
  // For replaying an input by hand: what the merged configuration said.
  if (getenv("KESTFUZZ_VERBOSE")) fprintf(stderr, "run key %d state %d\n", runKey, state);
  KESTServiceIsEnabled(kService);
  KESTServiceIsPackage(kService);

  // A list written to its layer reads back as written: the run-time layer lies on top.
  list = VLIBCListAlloc(256);
  if (!list) kestfuzz::Fail("alloc");
  if (KESTServiceCfgConfigInfoGet(kService, SERVICECFG_INFO_CUSTOM, &list) == 0 &&
      VLIBCListFind(list, "fuzz-added") < 0 && VLIBCListPush(&list, "fuzz-added") >= 0 &&
      KESTServiceCfgConfigInfoSet(kService, SERVICECFG_INFO_CUSTOM, list) == 0) {
    StringList* back = VLIBCListAlloc(256);
    if (!back) kestfuzz::Fail("alloc");
    if (KESTServiceCfgConfigInfoGet(kService, SERVICECFG_INFO_CUSTOM, &back) != 0 || Items(back) != Items(list))
      kestfuzz::Fail("the list written does not read back");
    if (getenv("KESTFUZZ_VERBOSE")) fprintf(stderr, "custom list of %d read back\n", back->count);
    VLIBCListFree(back);
  }
  VLIBCListFree(list);
  return 0;
}
