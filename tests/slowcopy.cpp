// SPDX-License-Identifier: MIT
// Preloaded into the program under test: every call that moves a file's bytes first waits
// QUARVEL_TEST_COPY_DELAY_US microseconds, so that a job lasts long enough to be watched and
// stopped on any disk.
#include <dlfcn.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void Wait() {
  static const long delay = [] {
    const char* text = std::getenv("QUARVEL_TEST_COPY_DELAY_US");
    return text ? std::atol(text) : 0L;
  }();
  if (delay > 0) ::usleep(static_cast<useconds_t>(delay));
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t copy_file_range(int in, loff_t* inAt, int out, loff_t* outAt, size_t n, unsigned flags) {
  static const auto next = Next<decltype(&copy_file_range)>("copy_file_range");
  Wait();
  return next(in, inAt, out, outAt, n, flags);
}

ssize_t sendfile(int out, int in, off_t* at, size_t n) {
  static const auto next = Next<decltype(&sendfile)>("sendfile");
  Wait();
  return next(out, in, at, n);
}

ssize_t splice(int in, loff_t* inAt, int out, loff_t* outAt, size_t n, unsigned flags) {
  static const auto next = Next<decltype(&splice)>("splice");
  Wait();
  return next(in, inAt, out, outAt, n, flags);
}

// A part from a buffer (a split into small parts) is written so, at its place.
ssize_t pwrite(int fd, const void* bytes, size_t n, off_t at) {
  static const auto next = Next<decltype(&pwrite)>("pwrite");
  Wait();
  return next(fd, bytes, n, at);
}

ssize_t pwrite64(int fd, const void* bytes, size_t n, off64_t at) {
  static const auto next = Next<decltype(&pwrite64)>("pwrite64");
  Wait();
  return next(fd, bytes, n, at);
}

}  // extern "C"
