// SPDX-License-Identifier: MIT
// Runs a built program as a separate process, the way a script or a file manager would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quarvel::testing {

struct Finished {
  int status = -1;  // exit status, or -1 when it did not end normally
  std::string err;
  std::string out;
};

// LeakSanitizer's options for a child: the system libraries' leaks in `suppressions` are
// not the program's.
inline std::string LeakOptions(const std::string& suppressions) {
  return "suppressions=" + suppressions + ":print_suppressions=0";
}

// The same for a child that runs as another user, who may not read the source tree: the
// suppressions are copied into `folder`, which that user can read.
inline std::string LeakOptionsIn(const std::string& folder) {
  const std::string copy = folder + "/lsan.supp";
  std::filesystem::copy_file(QUARVEL_LSAN_SUPPRESSIONS, copy,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms(0644));
  return LeakOptions(copy);
}

class Process {
 public:
  // Starts program with args in folder; `env` replaces or (with an empty value) removes
  // variables of this process's environment.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::string& folder, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars["LSAN_OPTIONS"] = LeakOptions(QUARVEL_LSAN_SUPPRESSIONS);
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        vars.erase(k);
      } else {
        vars[k] = v;
      }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    int errPipe[2], outPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(errPipe[1], 2);
      ::dup2(outPipe[1], 1);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& s : envStrings) envp.push_back(s.data());
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    errFd_ = errPipe[0];
    outFd_ = outPipe[0];
  }
  ~Process() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (errFd_ >= 0) ::close(errFd_);
    if (outFd_ >= 0) ::close(outFd_);
  }

  pid_t pid() const { return pid_; }

  // Whether it has ended, without waiting for it.
  bool Ended() {
    if (done_) return true;
    Drain();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    done_ = true;
    Drain();
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  // Waits up to `limit` for the end; a process still running then is killed.
  Finished Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (done_) return result_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
      Drain();
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done_ = true;
    Drain();
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result_;
  }

 private:
  void Drain() {
    Drain(errFd_, result_.err);
    Drain(outFd_, result_.out);
  }
  static void Drain(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    while (fd >= 0 && ::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      into.append(buffer, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  bool done_ = false;
  Finished result_;
};

#ifdef QUARVEL_PROGRAM
// Puts a copy of the built program at `path`, with the window module it loads from its own
// folder.
inline void CopyProgram(const std::string& path) {
  const std::filesystem::path built(QUARVEL_PROGRAM);
  std::filesystem::copy_file(built, path);
  const std::filesystem::path module = built.parent_path() / "quarvel-window.so";
  std::filesystem::copy_file(module, std::filesystem::path(path).parent_path() / module.filename());
}
#endif

}  // namespace quarvel::testing
