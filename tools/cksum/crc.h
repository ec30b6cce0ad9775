// The POSIX cksum CRC (polynomial 0x04C11DB7, most significant bit first, length
// appended, complemented), shared by the cksum stand-in and kestcksum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error_value.h"

// Feeds len bytes into a running CRC; a new CRC starts at 0.
uint32_t KestCrcUpdate(uint32_t crc, const void* data, size_t len);

// The ways of computing it, fastest last; each falls back to the ones before it
// where the CPU lacks its instructions. KestCrcUpdate takes the fastest.
enum class KestCrcWay { kTables, kClmul, kVclmul };
bool KestCrcHas(KestCrcWay way);
uint32_t KestCrcUpdateWay(KestCrcWay way, uint32_t crc, const void* data, size_t len);

// Appends the length octets and complements: the value cksum prints.
uint32_t KestCrcFinish(uint32_t crc, uint64_t length);

// Reads fd to its end in large blocks: true with the finished CRC and the
// byte count, or false with *err, its errno and strerror (the outputs are then
// left as they were).
[[nodiscard]] bool KestCrcFd(int fd, uint32_t* crc, uint64_t* length, kest::Error* err);
