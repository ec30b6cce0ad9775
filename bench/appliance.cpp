// The appliance figure: the throw-away appliance's set-up and tear-down.
#include "bench.h"

namespace kest::bench {

int ApplianceBench(const Options& o) {
  kest::Error err;
  Plan plan;
  if (!kest::sandbox::LoadPlan(o.appliance, &plan, &err)) {
    fprintf(stderr, "kest-bench: %s\n", err.message.c_str());
    return 2;
  }
  // One unmeasured start: the page cache holds mkfs and the trees afterwards.
  { auto warm = Appliance::Start(plan, &err); }
  // Loop devices are shared with the machine: when none is free the appliance
  // creates its own and removes them again on tear-down, which waits for the
  // kernel to let go of them. Those runs are counted apart.
  std::vector<double> total, up, down, reused, created;
  for (int r = 0; r < o.runs; ++r) {
    double t0 = NowMs();
    auto app = Appliance::Start(plan, &err);
    double t1 = NowMs();
    if (!app) {
      fprintf(stderr, "appliance: did not start: %s\n", err.message.c_str());
      return 1;
    }
    bool made = std::any_of(app->Loops().begin(), app->Loops().end(), [](auto& l) { return l.created; });
    app.reset();
    double t2 = NowMs();
    up.push_back(t1 - t0);
    down.push_back(t2 - t1);
    total.push_back(t2 - t0);
    (made ? created : reused).push_back(t2 - t0);
  }
  fprintf(stderr,
          "appliance: set-up ms [%s]; tear-down ms [%s]; total with free loop devices [%s]; total with loop "
          "devices created and removed [%s]\n",
          List(up).c_str(), List(down).c_str(), List(reused).c_str(), List(created).c_str());
  printf(
      "appliance: set-up + tear-down of %s = %.2fx of the 50 ms target (target <= 1.00x); median %.1f ms, mean "
      "%.1f ms (set-up %.1f + tear-down %.1f, medians); %zu of %d runs had to create loop devices (median %.1f ms), "
      "the others found free ones (median %.1f ms)\n",
      o.appliance.c_str(), Median(total) / 50, Median(total), Mean(total), Median(up), Median(down), created.size(),
      o.runs, Median(created), Median(reused));
  return 0;
}

}  // namespace kest::bench
