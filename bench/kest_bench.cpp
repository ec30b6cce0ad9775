// kest-bench: the figures of bench/run (their usage in bench.h).
#include "bench.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: kest-bench boot-images|handover|memory|tools|appliance|signing|unpack|download OPTIONS\n"
          "       kest-bench hwm -- COMMAND [ARG...]\n"
          "       kest-bench gen-data SEED BYTES ZERO_SHARE_PERCENT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kest::bench;
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "hwm") return Hwm(argc, argv);
  if (cmd == "gen-data") return GenData(argc, argv);
  if (cmd == "stage-programs") return StagePrograms();
  Options o;
  if (!ParseOptions(argc, argv, &o)) return Usage();
  if (cmd == "tools") return Tools(o);
  kest::Error why;
  if (!kest::sandbox::Available(&why)) {
    fprintf(stderr, "kest-bench: %s\n", why.message.c_str());
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (cmd == "boot-images") return BootImages(o);
  if (cmd == "handover") return HandOver(o);
  if (cmd == "memory") return Memory(o);
  if (cmd == "appliance") return ApplianceBench(o);
  if (cmd == "signing") return Signing(o);
  if (cmd == "unpack") return UnpackBench(o);
  if (cmd == "download") return DownloadBench(o);
  return Usage();
}
