// Fixed-size buffers: every copy and format into a char[N] cuts, never overflows.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

// Copies at most size-1 characters of src and terminates. Returns the length of src.
inline size_t BufCopy(char* dst, size_t size, const char* src) {
  size_t len = src ? strlen(src) : 0;
  if (size == 0) return len;
  size_t n = len < size - 1 ? len : size - 1;
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
  return len;
}

template <size_t N>
inline size_t BufCopy(char (&dst)[N], const char* src) {
  return BufCopy(dst, N, src);
}

// snprintf that never writes past size; returns the untruncated length or -1.
__attribute__((format(printf, 3, 4))) inline int BufFormat(char* dst, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(dst, size, fmt, ap);
  va_end(ap);
  return n;
}

// True when a BufFormat result did not fit a buffer of size bytes.
inline bool BufCut(int n, size_t size) { return n < 0 || static_cast<size_t>(n) >= size; }
