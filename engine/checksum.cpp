// SPDX-License-Identifier: MIT
#include "checksum.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.h"

namespace quarvel {
namespace {

// The few calls of libcrypto's EVP interface that a digest needs, looked up once. Linking
// libcrypto instead would load it into every start, for the few that make a checksum.
struct Crypto {
  void* (*newContext)();
  void (*freeContext)(void*);
  const void* (*sha256)();
  int (*init)(void*, const void*, void*);
  int (*update)(void*, const void*, size_t);
  int (*final)(void*, unsigned char*, unsigned int*);
};

const Crypto& LoadCrypto() {
  static const Crypto* crypto = []() -> const Crypto* {
    void* library = nullptr;
    for (const char* name : {"libcrypto.so.3", "libcrypto.so"}) {
      if ((library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    }
    if (!library) return nullptr;
    const auto symbol = [library](const char* name) { return ::dlsym(library, name); };
    static Crypto loaded;
    loaded.newContext = reinterpret_cast<void* (*)()>(symbol("EVP_MD_CTX_new"));
    loaded.freeContext = reinterpret_cast<void (*)(void*)>(symbol("EVP_MD_CTX_free"));
    loaded.sha256 = reinterpret_cast<const void* (*)()>(symbol("EVP_sha256"));
    loaded.init = reinterpret_cast<int (*)(void*, const void*, void*)>(symbol("EVP_DigestInit_ex"));
    loaded.update =
        reinterpret_cast<int (*)(void*, const void*, size_t)>(symbol("EVP_DigestUpdate"));
    loaded.final = reinterpret_cast<int (*)(void*, unsigned char*, unsigned int*)>(
        symbol("EVP_DigestFinal_ex"));
    const bool complete = loaded.newContext && loaded.freeContext && loaded.sha256 && loaded.init &&
                          loaded.update && loaded.final;
    return complete ? &loaded : nullptr;
  }();
  if (!crypto) {
    throw Failure(
        "Unable to compute checksums: the system's libcrypto (OpenSSL 3) cannot be loaded");
  }
  return *crypto;
}

Failure ComputeFailure() { return Failure("Unable to compute checksums: libcrypto failed"); }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A range's bytes are read back in pieces of this size; the file's pages were just written,
// so they come from memory.
constexpr size_t kReadPiece = size_t{1} << 20;
// How far the thread may fall behind the copy, in ranges handed over: far enough to even
// out, near enough that what it reads back is still in memory.
constexpr size_t kMaxWaiting = 32;

}  // namespace

std::string DigestHex(const Digest& digest) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

Sha256::Sha256() {
  const Crypto& crypto = LoadCrypto();
  context_ = crypto.newContext();
  if (!context_ || crypto.init(context_, crypto.sha256(), nullptr) != 1) {
    if (context_) crypto.freeContext(context_);
    throw ComputeFailure();
  }
}

Sha256::~Sha256() { LoadCrypto().freeContext(context_); }

void Sha256::Update(const void* data, size_t size) {
  if (LoadCrypto().update(context_, data, size) != 1) throw ComputeFailure();
}

Digest Sha256::Final() {
  const Crypto& crypto = LoadCrypto();
  Digest digest{};
  unsigned int size = 0;
  if (crypto.final(context_, digest.data(), &size) != 1 || size != digest.size() ||
      crypto.init(context_, crypto.sha256(), nullptr) != 1) {
    throw ComputeFailure();
  }
  return digest;
}

std::string ChecksumLine(const Digest& digest, const std::string& name) {
  std::string escaped;
  bool needsEscape = false;
  for (char c : name) {
    if (c == '\\') {
      escaped += "\\\\";
      needsEscape = true;
    } else if (c == '\n') {
      escaped += "\\n";
      needsEscape = true;
    } else {
      escaped += c;
    }
  }
  return (needsEscape ? "\\" : "") + DigestHex(digest) + "  " + escaped + "\n";
}

std::vector<ChecksumEntry> ParseChecksumFile(const std::string& text, const std::string& path) {
  std::vector<ChecksumEntry> entries;
  size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto invalid = [&] {
      return Failure("Unable to read file " + QuotedPath(path) + ": line " +
                     std::to_string(number) + " is no SHA-256 checksum line");
    };
    const bool escaped = line[0] == '\\';
    const size_t at = escaped ? 1 : 0;
    // 64 digits, a blank, then " " (text) or "*" (binary), then the name.
    if (line.size() < at + 67 || line[at + 64] != ' ' ||
        (line[at + 65] != ' ' && line[at + 65] != '*')) {
      throw invalid();
    }
    ChecksumEntry entry{};
    for (size_t i = 0; i < 64; ++i) {
      const char c = line[at + i];
      if (!IsHexDigit(c)) throw invalid();
      entry.digest[i / 2] = static_cast<uint8_t>(entry.digest[i / 2] << 4 | HexValue(c));
    }
    const std::string name = line.substr(at + 66);
    if (!escaped) {
      entry.name = name;
    } else {
      for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
          entry.name += name[i];
        } else if (i + 1 < name.size() && (name[i + 1] == '\\' || name[i + 1] == 'n')) {
          entry.name += name[++i] == 'n' ? '\n' : '\\';
        } else {
          throw invalid();
        }
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

RangeHasher::RangeHasher(bool perPart) : perPart_(perPart), thread_([this] { Run(); }) {}

RangeHasher::~RangeHasher() {
  {
    const std::lock_guard lock(mutex_);
    finishing_ = true;
    // A hasher abandoned by a failure drops what it has not read.
    for (const Task& task : tasks_) {
      if (task.fd >= 0) ::close(task.fd);
    }
    tasks_.clear();
  }
  changed_.notify_all();
  thread_.join();
}

void RangeHasher::Push(Task task) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return tasks_.size() < kMaxWaiting || failure_; });
  tasks_.push_back(std::move(task));
  lock.unlock();
  changed_.notify_all();
}

void RangeHasher::BeginPart(int fd, const std::string& path) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    throw Failure("Unable to read file " + QuotedPath(path) + ": " + std::strerror(errno));
  Push({Task::Begin, copy, path, 0, 0});
}

void RangeHasher::Add(int64_t offset, int64_t length) {
  if (length > 0) Push({Task::Range, -1, {}, offset, length});
}

void RangeHasher::EndPart() { Push({Task::End, -1, {}, 0, 0}); }

std::vector<Digest> RangeHasher::Finish() {
  std::unique_lock lock(mutex_);
  finishing_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return (tasks_.empty() && !working_) || failure_; });
  if (failure_) throw Failure(*failure_);
  if (!perPart_) digests_.push_back(sha_.Final());
  return digests_;
}

void RangeHasher::Run() {
  std::unique_ptr<char[]> buffer(new char[kReadPiece]);
  int fd = -1;
  std::string path;
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !tasks_.empty() || finishing_; });
    if (tasks_.empty()) break;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    working_ = true;
    lock.unlock();
    changed_.notify_all();
    try {
      if (task.kind == Task::Begin) {
        if (fd >= 0) ::close(fd);
        fd = task.fd;
        path = task.path;
      } else if (task.kind == Task::End) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (perPart_) digests_.push_back(sha_.Final());
      } else {
        for (int64_t done = 0; done < task.length;) {
          const size_t want =
              static_cast<size_t>(std::min<int64_t>(task.length - done, kReadPiece));
          const ssize_t n = ::pread(fd, buffer.get(), want, task.offset + done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            throw Failure("Unable to read file " + QuotedPath(path) + ": " +
                          std::strerror(n < 0 ? errno : EIO));
          }
          sha_.Update(buffer.get(), static_cast<size_t>(n));
          done += n;
        }
      }
    } catch (const std::exception& e) {
      lock.lock();
      failure_ = e.what();
      working_ = false;
      changed_.notify_all();
      break;
    }
    lock.lock();
    working_ = false;
    changed_.notify_all();
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace quarvel
