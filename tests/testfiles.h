// SPDX-License-Identifier: MIT
// Small helpers for tests that work on real files in a private temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/failure.h"

namespace quarvel::testing {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string RandomBytes(size_t size, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen() & 0xff);
  return bytes;
}

// The failure's message; with `withReason`, as the command line's explicit verbs print it.
inline std::string FailureText(const std::function<void()>& action, bool withReason = false) {
  try {
    action();
  } catch (const Failure& f) {
    return withReason ? WithReason(f) : f.what();
  }
  return "(no failure)";
}

// Runs the action in a child process and gives the failure text it met. `prepare` runs
// first in the child (to set limits); a child that has not finished within `seconds` is
// ended, and the text then says so, so a hang fails the test instead of stopping it.
inline std::string FailureInChild(const std::function<void()>& action,
                                  const std::function<void()>& prepare = {}, unsigned seconds = 10,
                                  bool withReason = false) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    ::alarm(seconds);
    if (prepare) prepare();
    const std::string text = FailureText(action, withReason);
    (void)!::write(pipeFds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return "(ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  return text;
}

// The same in a child whose files may not grow past `limit` bytes, so writes fail with
// EFBIG even for root.
inline std::string FailureUnderSizeLimit(rlim_t limit, const std::function<void()>& action,
                                         bool withReason = false) {
  return FailureInChild(
      action,
      [limit] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {
          limit, limit
        };
        ::setrlimit(RLIMIT_FSIZE, &rl);
      },
      10, withReason);
}

// From here on, the system calls given answer `action` in this process, as a sandbox's
// filter makes them: SECCOMP_RET_ERRNO with an error, or SECCOMP_RET_KILL_PROCESS.
inline void FilterSystemCalls(const std::vector<long>& calls, uint32_t action) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    ::_exit(3);
  }
}
// The calls fail with `error`.
inline void RefuseSystemCalls(const std::vector<long>& calls, int error) {
  FilterSystemCalls(calls, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA));
}

// A fresh folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvel-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

}  // namespace quarvel::testing
