// Holders that close what a function opened on every path out of it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(FILE* fp) : fp_(fp) {}
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  UniqueFile(UniqueFile&& o) noexcept : fp_(o.release()) {}
  ~UniqueFile() { reset(); }
  FILE* get() const { return fp_; }
  explicit operator bool() const { return fp_ != nullptr; }
  FILE* release() {
    FILE* fp = fp_;
    fp_ = nullptr;
    return fp;
  }
  void reset(FILE* fp = nullptr) {
    if (fp_) fclose(fp_);
    fp_ = fp;
  }
  // Closes now and reports whether the close (and its flush) worked.
  bool close() {
    FILE* fp = release();
    return fp && fclose(fp) == 0;
  }

 private:
  FILE* fp_ = nullptr;
};

class UniqueDir {
 public:
  explicit UniqueDir(DIR* d) : d_(d) {}
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  ~UniqueDir() {
    if (d_) closedir(d_);
  }
  DIR* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

 private:
  DIR* d_;
};

// A heap block from malloc/strdup, freed on scope exit.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// Removes a temporary file on every way out; clear path once it is moved into place.
struct TempPath {
  const char* path = nullptr;
  ~TempPath() {
    if (path) unlink(path);
  }
};
