// The tools figure: the checksum tools against GNU cksum.
#include "bench.h"

namespace kest::bench {

namespace {

// Wall time of one run of argv in ms (negative: failed); its CPU time (user +
// system) in *cpu: on a busy machine the steadier of the two.
double TimeCommand(const std::vector<std::string>& argv, double* cpu = nullptr) {
  double t0 = NowMs();
  pid_t pid = StartCommand(argv);
  if (pid < 0) return -1;
  int st = 0;
  struct rusage ru {};
  while (wait4(pid, &st, 0, &ru) < 0)
    if (errno != EINTR) return -1;
  double t1 = NowMs();
  if (cpu)
    *cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t1 - t0 : -1;
}

}  // namespace

int Tools(const Options& o) {
  if (o.file.empty() || o.dir.empty() || o.cksum.empty() || o.kestcksum.empty()) return 2;
  struct stat st;
  if (stat(o.file.c_str(), &st) != 0) return 2;
  double gib = static_cast<double>(st.st_size) / (1024.0 * 1024 * 1024);
  std::vector<std::string> gnuArgv = {"/usr/bin/cksum", o.file}, oursArgv = {o.cksum, "-o", "3", o.file},
                           makeArgv = {o.kestcksum, "make", o.dir};
  // One pass of each first, so every run reads from the page cache.
  TimeCommand(gnuArgv);
  TimeCommand(oursArgv);
  std::vector<double> gnu, ours, make, gnuCpu, oursCpu, makeCpu;
  for (int r = 0; r < o.runs; ++r) {
    double c1 = 0, c2 = 0, c3 = 0;
    gnu.push_back(TimeCommand(gnuArgv, &c1));
    ours.push_back(TimeCommand(oursArgv, &c2));
    make.push_back(TimeCommand(makeArgv, &c3));
    if (gnu.back() < 0 || ours.back() < 0 || make.back() < 0) {
      fprintf(stderr, "tools: a command failed\n");
      return 1;
    }
    gnuCpu.push_back(c1);
    oursCpu.push_back(c2);
    makeCpu.push_back(c3);
  }
  fprintf(stderr,
          "tools: wall ms: GNU cksum [%s]; cksum -o 3 [%s]; kestcksum make [%s]. CPU ms: GNU cksum [%s]; cksum -o 3 "
          "[%s]; kestcksum make [%s]\n",
          List(gnu).c_str(), List(ours).c_str(), List(make).c_str(), List(gnuCpu).c_str(), List(oursCpu).c_str(),
          List(makeCpu).c_str());
  std::vector<double> rc, rk;
  for (size_t i = 0; i < gnu.size(); ++i) {
    rc.push_back(ours[i] / gnu[i]);
    rk.push_back(make[i] / gnu[i]);
  }
  double g = Median(gnu), c = Median(ours), k = Median(make);
  printf(
      "tools: cksum -o 3 stand-in / GNU cksum = %.2fx (target <= 1.00x); medians %.1f ms (%.2f GiB/s) / %.1f ms "
      "(%.2f GiB/s); CPU time %.1f / %.1f ms = %.2fx; %.2f GiB cached file, %d interleaved runs\n",
      Median(rc), c, gib / c * 1e3, g, gib / g * 1e3, Median(oursCpu), Median(gnuCpu), Median(oursCpu) / Median(gnuCpu),
      gib, o.runs);
  printf(
      "tools: kestcksum make / GNU cksum = %.2fx (target <= 1.00x); medians %.1f ms (%.2f GiB/s) / %.1f ms; CPU "
      "time %.1f / %.1f ms = %.2fx; same file, %d interleaved runs\n",
      Median(rk), k, gib / k * 1e3, g, Median(makeCpu), Median(gnuCpu), Median(makeCpu) / Median(gnuCpu), o.runs);
  return 0;
}

}  // namespace kest::bench
