/*
 * Counts the variadic arguments on a copy of the list, then fills a heap vector from the original.
 */
#include <cstdlib>

#include "core/proc_internal.h"

const char** ProcArgvFromList(const char* path, va_list ap) {
  va_list count_ap;
  va_copy(count_ap, ap);
  size_t count = 0;
  while (va_arg(count_ap, const char*)) ++count;
  va_end(count_ap);

  // Two arguments need four slots: path, the two, and a null that calloc has already zeroed.
  const char** argv = static_cast<const char**>(calloc(count + 2, sizeof(*argv)));
  if (!argv) return nullptr;
  argv[0] = path;
  for (size_t i = 1; i <= count; ++i) argv[i] = va_arg(ap, const char*);
  return argv;
}
