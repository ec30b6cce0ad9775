#include "updater/run/stop_request.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>

#include "contract/result.h"
#include "contract/steps.h"
#include "core/error.h"
#include "updater/report/ending.h"

namespace {

volatile sig_atomic_t g_stopSignal = 0;
bool g_logged = false;
bool g_pastRollback = false;

void OnStopSignal(int sig) {
  if (g_stopSignal == 0) g_stopSignal = sig;
}

// A forked child that does not exec (the decompression's) must still die of
// the signal, and one that execs gets the defaults anyway.
void DefaultsInChild() {
  for (int sig : kStopSignals) signal(sig, SIG_DFL);
}

}  // namespace

void UPDTStopSignalsCatch() {
  pthread_atfork(nullptr, nullptr, DefaultsInChild);
  struct sigaction act {};
  act.sa_handler = OnStopSignal;
  sigemptyset(&act.sa_mask);
  // Restarted calls keep every read, write and wait whole; sleeps still end early.
  act.sa_flags = SA_RESTART;
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : kStopSignals) {
    sigaction(sig, &act, nullptr);
    sigaddset(&unblock, sig);
  }
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

void UPDTStopSignalsRelease() {
  for (int sig : kStopSignals) signal(sig, SIG_DFL);
  if (g_stopSignal != 0) raise(g_stopSignal);
}

int UPDTStopRequested() { return g_stopSignal; }

bool UPDTStopHere(UPDTStopPoint point) {
  int sig = g_stopSignal;
  if (sig == 0 || g_pastRollback) return false;
  if (!g_logged) {
    g_logged = true;
    UPDTEndingStep(UPDTStepId::kStop);
    KLOG_ERR("stopped by signal %d %s: the update is undone", sig, UPDTStop(point).where);
    UPDTEndingFail(UPDTStepId::kStop);
  }
  return true;
}

void UPDTStopPastRollback() {
  g_pastRollback = true;
  if (g_stopSignal != 0 && !g_logged) {
    g_logged = true;
    KLOG_TELL("signal %d asked to stop after the last rollback point: the update is finished",
              static_cast<int>(g_stopSignal));
  }
}

int UPDTStopResult(int result) {
  if (g_stopSignal == 0 || result == 0 || g_pastRollback) return result;
  if (!g_logged) {
    g_logged = true;
    KLOG_ERR("stopped by signal %d: the update is undone", static_cast<int>(g_stopSignal));
  }
  return UPDT_ERR_STOPPED;
}
