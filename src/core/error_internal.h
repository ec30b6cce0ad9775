// The calling thread's error record, shared by its setter and its getters.
#pragma once

struct ErrorState {
  int code = 0;
  const char* file = nullptr;
  int line = 0;
};

extern constinit thread_local ErrorState t_errorState;
