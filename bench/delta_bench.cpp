// kest-delta-bench: the figure of bench/delta. A delta release against the
// full release it replaces: the release files' sizes, and the appliance's
// rebuild of the new tar from the installed (old) tree against the full
// install's decompression of hda1.tgz to KestUpgrade.tar, each run as a child
// of its own and timed with wait4 (wall, CPU, peak RSS). The rebuilt tar must
// hash as the full release's. Details of every run go to standard error.
//
//   kest-delta-bench measure --old-tree DIR --full FILE --full-dir DIR --delta FILE --delta-dir DIR
//                            --scratch DIR [--runs N]
//   kest-delta-bench rebuild ROOT DELTA_DIR OUT      (a measured child)
//   kest-delta-bench decompress ARCHIVE OUT          (a measured child: the hand-over's xz)
//   kest-delta-bench sizes OPTIONS                   (measure's options: the sizes' line, in a child)
//   kest-delta-bench idle                            (a measured child: the method's floor)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "contract/patch_layout.h"
#include "core/raii.h"
#include "patchsig/delta.h"
#include "patchsig/patchsig.h"
#include "updater/arrival/delta_rebuild.h"
#include "updater/stages/xz_threads.h"

extern char** environ;

namespace {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double MiB(double bytes) { return bytes / 1048576.0; }

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "kest-delta-bench";
  buf[n] = 0;
  return buf;
}

// The SHA-256 of a file's bytes in hex, empty when it cannot be read.
std::string FileSha256(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  KestSha256 sha;
  static unsigned char buf[1 << 20];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    sha.Update(buf, static_cast<size_t>(n));
  }
  unsigned char digest[KEST_SHA256_SIZE];
  return sha.Final(digest) ? KESTSha256Hex(digest) : "";
}

struct Child {
  int status = -1;
  double wall = 0;     // s
  double cpu = 0;      // s, user and system, its threads and waited-for children included
  long maxRssKiB = 0;  // the child's own peak (posix_spawn: no copy of this process before the exec)
};

// Runs this program again with args, waits with wait4 and times it.
bool Measure(const std::vector<std::string>& args, Child* c) {
  std::vector<char*> argv;
  static std::string self = SelfPath();
  argv.push_back(const_cast<char*>(self.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  double t0 = Now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  struct rusage ru {};
  int st = 0;
  while (wait4(pid, &st, 0, &ru) < 0)
    if (errno != EINTR) return false;
  c->wall = Now() - t0;
  c->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  c->cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  c->maxRssKiB = ru.ru_maxrss;
  return true;
}

// -------------------------------------------------------------- the children

// The full install's hand-over: xz -cd of the archive into the tar, with the
// updater's own threads setting (XZ_DEFAULTS from the memory available).
int Decompress(const char* archive, const char* out) {
  UPDTXzThreadsSet();
  int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
    fprintf(stderr, "kest-delta-bench: %s: %s\n", out, strerror(errno));
    return 1;
  }
  const char* argv[] = {"/usr/bin/xz", "-cd", "--", archive, nullptr};
  execv(argv[0], const_cast<char* const*>(argv));
  fprintf(stderr, "kest-delta-bench: %s: %s\n", argv[0], strerror(errno));
  return 127;
}

// The appliance's rebuild: the delta's index and plan read and parsed, then
// the tar made in the delta's folder from the tree at root, with nothing to
// fetch from (every source must serve).
int Rebuild(const char* root, const char* deltaDir, const char* out) {
  UniqueFd rootFd(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd heldFd(open(deltaDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0 || heldFd.get() < 0) {
    fprintf(stderr, "kest-delta-bench: %s or %s: %s\n", root, deltaDir, strerror(errno));
    return 1;
  }
  KEST_ARCHIVE_INDEX index;
  KEST_DELTA_PLAN plan;
  kest::Error err;
  if (!KESTDeltaReadAt(heldFd.get(), &index, &plan, &err)) {
    fprintf(stderr, "kest-delta-bench: %s: %s\n", deltaDir, err.message.c_str());
    return 1;
  }
  UPDTRebuild r;
  r.rootFd = rootFd.get();
  r.heldFd = heldFd.get();
  r.index = &index;
  r.plan = &plan;
  UPDTRebuildEnd end = UPDTDeltaRebuild(&r);
  if (end != UPDTRebuildEnd::DONE) {
    fprintf(stderr, "kest-delta-bench: the rebuild ended %d: %s\n", static_cast<int>(end), r.why.c_str());
    return 1;
  }
  fprintf(stderr, "rebuild: %lld from the system, %lld patched, %lld sent whole\n",
          static_cast<long long>(r.summary.system), static_cast<long long>(r.summary.patched),
          static_cast<long long>(r.summary.whole));
  // Where the measurement looks for it.
  if (renameat(heldFd.get(), UPDT_PATCH_ARCHIVE_TAR, AT_FDCWD, out) != 0) {
    fprintf(stderr, "kest-delta-bench: %s: %s\n", out, strerror(errno));
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- the figure

struct Options {
  std::string oldTree, full, fullDir, delta, deltaDir, scratch;
  int runs = 5;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  const std::pair<const char*, std::string*> names[] = {{"--old-tree", &o->oldTree},   {"--full", &o->full},
                                                        {"--full-dir", &o->fullDir},   {"--delta", &o->delta},
                                                        {"--delta-dir", &o->deltaDir}, {"--scratch", &o->scratch}};
  if (argc % 2) return false;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--runs")) {
      o->runs = atoi(argv[i + 1]);
      continue;
    }
    auto it = std::find_if(std::begin(names), std::end(names), [&](auto& n) { return !strcmp(n.first, argv[i]); });
    if (it == std::end(names)) return false;
    *it->second = argv[i + 1];
  }
  for (auto& n : names)
    if (n.second->empty()) return false;
  return o->runs > 0;
}

const char* Load() {
  static char buf[64];
  FILE* f = fopen("/proc/loadavg", "re");
  buf[0] = 0;
  if (f) {
    float a = 0, b = 0, c = 0;
    if (fscanf(f, "%f %f %f", &a, &b, &c) == 3) snprintf(buf, sizeof buf, "%.2f %.2f %.2f", a, b, c);
    fclose(f);
  }
  return buf;
}

// The sizes, and what the plan does with each segment, from the release
// files and the delta's own index and plan: the figure's first line, then the
// signed tar's SHA-256 on a line of its own. Run as a child, so that the
// measuring process stays small (a spawned child's peak RSS starts from it).
int Sizes(const Options& o) {
  int64_t fullBytes = FileSize(o.full), deltaBytes = FileSize(o.delta);
  int64_t archiveBytes = FileSize(o.fullDir + "/" UPDT_PATCH_ARCHIVE);
  int64_t updaterBytes = FileSize(o.fullDir + "/" UPDT_PATCH_UPDATER);
  int64_t dataBytes = FileSize(o.deltaDir + "/" UPDT_PATCH_DELTA_DATA);
  int64_t planBytes = FileSize(o.deltaDir + "/" UPDT_PATCH_DELTA_PLAN);
  int64_t indexBytes = FileSize(o.deltaDir + "/" UPDT_PATCH_ARCHIVE_INDEX);
  if (fullBytes <= 0 || deltaBytes <= 0 || archiveBytes <= 0 || dataBytes < 0) {
    fprintf(stderr, "kest-delta-bench: a release file or its archive or data is missing\n");
    return 1;
  }
  KEST_ARCHIVE_INDEX index;
  KEST_DELTA_PLAN plan;
  kest::Error err;
  UniqueFd deltaFd(open(o.deltaDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!deltaFd || !KESTDeltaReadAt(deltaFd.get(), &index, &plan, &err)) {
    fprintf(stderr, "kest-delta-bench: the delta's index or plan cannot be read: %s\n",
            deltaFd ? err.message.c_str() : strerror(errno));
    return 1;
  }
  // Per kind: segments, their bytes in the tar, their frames' bytes in the data.
  int64_t counts[4] = {}, bytes[4] = {}, frames[4] = {};
  for (size_t i = 0; i < plan.ops.size(); ++i) {
    int k = static_cast<int>(plan.ops[i].kind);
    ++counts[k];
    bytes[k] += index.segments[i].size;
    frames[k] += plan.ops[i].frameSize;
  }
  auto n = [](int64_t v) { return static_cast<long long>(v); };
  printf(
      "delta: the delta release file / the full release file = %.1f %% (target <= 40 %%); %.1f MiB / %.1f MiB; its "
      "data %.1f MiB (patches %.1f, files sent whole %.1f, headers %.1f), plan %.2f MiB and index %.2f MiB against "
      "the full archive's %.1f MiB; the updater %.2f MiB in each; a %.1f MiB tar of %lld files: %lld from the "
      "system (%.1f MiB), %lld patched (%.1f MiB), %lld sent whole (%.1f MiB)\n",
      100.0 * static_cast<double>(deltaBytes) / static_cast<double>(fullBytes), MiB(deltaBytes), MiB(fullBytes),
      MiB(dataBytes), MiB(frames[2]), MiB(frames[3]), MiB(frames[0]), MiB(planBytes), MiB(indexBytes),
      MiB(archiveBytes), MiB(updaterBytes), MiB(index.tarSize), n(counts[1] + counts[2] + counts[3]), n(counts[1]),
      MiB(bytes[1]), n(counts[2]), MiB(bytes[2]), n(counts[3]), MiB(bytes[3]));
  printf("%s\n", KESTSha256Hex(index.tarSha256).c_str());
  return 0;
}

// Runs this program again with args, its standard output read into *out.
bool Capture(const std::vector<std::string>& args, std::string* out) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), STDOUT_FILENO);
  static std::string self = SelfPath();
  std::vector<char*> argv{const_cast<char*>(self.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  writeEnd.reset();
  if (rc != 0) return false;
  char buf[4096];
  ssize_t got;
  while ((got = read(readEnd.get(), buf, sizeof buf)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    out->append(buf, static_cast<size_t>(got));
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::vector<std::string> OptionArgs(const char* cmd, const Options& o) {
  return {cmd,          "--old-tree", o.oldTree, "--full", o.full,
          "--full-dir", o.fullDir,    "--delta", o.delta,  "--delta-dir",
          o.deltaDir,   "--scratch",  o.scratch, "--runs", std::to_string(o.runs)};
}

int MeasureFigure(const Options& o) {
  std::string sizes;
  if (!Capture(OptionArgs("sizes", o), &sizes) || sizes.size() < 2 || sizes.back() != '\n') return 1;
  sizes.pop_back();
  size_t cut = sizes.rfind('\n');
  if (cut == std::string::npos) return 1;
  const std::string signedTar = sizes.substr(cut + 1);
  printf("%s\n", sizes.substr(0, cut).c_str());

  const std::string archive = o.fullDir + "/" UPDT_PATCH_ARCHIVE;
  const std::string rebuilt = o.scratch + "/rebuilt.tar", decompressed = o.scratch + "/decompressed.tar";
  unlink(rebuilt.c_str());
  unlink(decompressed.c_str());
  Child idle;
  if (!Measure({"idle"}, &idle) || idle.status != 0) return 1;

  // One unmeasured run of each first (the files in the page cache), then
  // paired runs with the order alternating. Each output is hashed, untimed.
  std::vector<double> rWall, rCpu, xWall, xCpu;
  long rRss = 0, xRss = 0;
  for (int r = -1; r < o.runs; ++r) {
    for (int k = 0; k < 2; ++k) {
      bool rebuild = (k == 0) == (r % 2 == 0);
      const std::string& out = rebuild ? rebuilt : decompressed;
      Child c;
      bool ran = rebuild ? Measure({"rebuild", o.oldTree, o.deltaDir, rebuilt}, &c)
                         : Measure({"decompress", archive, decompressed}, &c);
      if (!ran || c.status != 0) {
        fprintf(stderr, "kest-delta-bench: the %s failed (exit %d)\n", rebuild ? "rebuild" : "decompression", c.status);
        return 1;
      }
      std::string sha = FileSha256(out);
      unlink(out.c_str());
      if (sha != signedTar) {
        fprintf(stderr, "kest-delta-bench: the %s tar's SHA-256 is %s, not the signed %s\n",
                rebuild ? "rebuilt" : "decompressed", sha.c_str(), signedTar.c_str());
        return 1;
      }
      fprintf(stderr, "run %d %s: %.1f ms wall, %.1f ms CPU, peak RSS %ld KiB\n", r, rebuild ? "rebuild" : "xz -cd",
              c.wall * 1e3, c.cpu * 1e3, c.maxRssKiB);
      if (r < 0) continue;
      (rebuild ? rWall : xWall).push_back(c.wall * 1e3);
      (rebuild ? rCpu : xCpu).push_back(c.cpu * 1e3);
      long& rss = rebuild ? rRss : xRss;
      rss = std::max(rss, c.maxRssKiB);
    }
  }
  printf(
      "delta: the rebuild of the new tar from the old tree / the full install's xz -cd of hda1.tgz to the tar = "
      "%.3fx wall; medians %.1f ms / %.1f ms; CPU time %.1f ms / %.1f ms = %.2fx; peak RSS %ld KiB = %.1f MiB / "
      "%ld KiB = %.1f MiB (the method's floor, this program doing nothing: %ld KiB); the rebuilt tar's SHA-256 "
      "the signed one (%.12s...) in every run; %d paired runs, %ld CPUs, load %s\n",
      Median(rWall) / Median(xWall), Median(rWall), Median(xWall), Median(rCpu), Median(xCpu),
      Median(rCpu) / Median(xCpu), rRss, static_cast<double>(rRss) / 1024, xRss, static_cast<double>(xRss) / 1024,
      idle.maxRssKiB, signedTar.c_str(), o.runs, sysconf(_SC_NPROCESSORS_ONLN), Load());
  return 0;
}

int Usage() {
  fprintf(stderr,
          "usage: kest-delta-bench measure --old-tree DIR --full FILE --full-dir DIR --delta FILE --delta-dir DIR "
          "--scratch DIR [--runs N]\n"
          "       kest-delta-bench rebuild ROOT DELTA_DIR OUT | decompress ARCHIVE OUT | idle\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "idle") return 0;
  if (cmd == "decompress" && argc == 4) return Decompress(argv[2], argv[3]);
  if (cmd == "rebuild" && argc == 5) return Rebuild(argv[2], argv[3], argv[4]);
  if (cmd != "measure" && cmd != "sizes") return Usage();
  Options o;
  if (!ParseOptions(argc, argv, &o)) return Usage();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return cmd == "sizes" ? Sizes(o) : MeasureFigure(o);
}
