// SPDX-License-Identifier: MIT
#include "engine/recovery.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "engine/failure.h"
#include "engine/par2run.h"
#include "engine/replacement.h"
#include "engine/translate.h"

namespace quarvel {
namespace {

// The few calls of ISA-L's erasure code and CRC that recovery needs.
struct Isal {
  void (*cauchyMatrix)(unsigned char* a, int m, int k);
  int (*invertMatrix)(unsigned char* in, unsigned char* out, int n);
  void (*initTables)(int k, int rows, unsigned char* a, unsigned char* tables);
  void (*encode)(int len, int k, int rows, unsigned char* tables, unsigned char** data,
                 unsigned char** coding);
  void (*update)(int len, int k, int rows, int index, unsigned char* tables, unsigned char* data,
                 unsigned char** coding);
  unsigned (*crc32c)(unsigned char* buffer, int len, unsigned init);
};

// Opened the first time recovery parts are written or read, never by any other job.
const Isal& LoadIsal() {
  static const Isal* isal = []() -> const Isal* {
    void* library = ::dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    const auto symbol = [library](const char* name) { return ::dlsym(library, name); };
    static Isal loaded;
    loaded.cauchyMatrix =
        reinterpret_cast<void (*)(unsigned char*, int, int)>(symbol("gf_gen_cauchy1_matrix"));
    loaded.invertMatrix =
        reinterpret_cast<int (*)(unsigned char*, unsigned char*, int)>(symbol("gf_invert_matrix"));
    loaded.initTables = reinterpret_cast<void (*)(int, int, unsigned char*, unsigned char*)>(
        symbol("ec_init_tables"));
    loaded.encode =
        reinterpret_cast<void (*)(int, int, int, unsigned char*, unsigned char**, unsigned char**)>(
            symbol("ec_encode_data"));
    loaded.update = reinterpret_cast<void (*)(int, int, int, int, unsigned char*, unsigned char*,
                                              unsigned char**)>(symbol("ec_encode_data_update"));
    loaded.crc32c =
        reinterpret_cast<unsigned (*)(unsigned char*, int, unsigned)>(symbol("crc32_iscsi"));
    const bool complete = loaded.cauchyMatrix && loaded.invertMatrix && loaded.initTables &&
                          loaded.encode && loaded.update && loaded.crc32c;
    return complete ? &loaded : nullptr;
  }();
  if (!isal) throw Failure(Action::Recover, "", Problem::IsalMissing);
  return *isal;
}

// A CRC-32C carried over pieces: start with kCrcStart, end with Final.
constexpr uint32_t kCrcStart = 0xffffffffu;
uint32_t CrcAdd(const Isal& isal, uint32_t state, const unsigned char* data, size_t size) {
  while (size > 0) {
    const size_t piece = std::min<size_t>(size, size_t{1} << 30);
    state = isal.crc32c(const_cast<unsigned char*>(data), static_cast<int>(piece), state);
    data += piece;
    size -= piece;
  }
  return state;
}
uint32_t CrcFinal(uint32_t state) { return ~state; }

// The header's fixed fields; each group's CRC list and the header's own CRC follow.
constexpr char kMagic[8] = {'Q', 'U', 'A', 'R', 'V', 'R', 'E', 'C'};
constexpr uint16_t kVersion = 1;
// Reed-Solomon over GF(2^8) with the Cauchy matrix of ISA-L's gf_gen_cauchy1_matrix.
constexpr uint16_t kCodeCauchy = 1;
constexpr size_t kFixedHeader = 96;
// A data part and the recovery parts of its group are at most this many shards.
constexpr int kMaxShards = 255;

void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
uint64_t Get(const std::string& in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= uint64_t{static_cast<unsigned char>(in[at + static_cast<size_t>(i)])} << (8 * i);
  }
  return value;
}

// Reads up to `size` bytes at `offset`; fewer only where the file ends.
size_t ReadAt(int fd, const std::string& path, unsigned char* into, size_t size, int64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, into + done, size - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(Action::Read, path, errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}
size_t ReadAt(const OpenFile& file, unsigned char* into, size_t size, int64_t offset) {
  return ReadAt(file.fd(), file.path(), into, size, offset);
}

// The matrix of the code for k data and m recovery shards: k + m rows of k, the first k
// the identity.
std::vector<unsigned char> CodeMatrix(const Isal& isal, int k, int m) {
  std::vector<unsigned char> matrix(static_cast<size_t>(k + m) * static_cast<size_t>(k));
  isal.cauchyMatrix(matrix.data(), k + m, k);
  return matrix;
}

// Bytes of a shard handled at once, for each of up to 255 shards: a few MiB in all.
size_t ChunkFor(int shards) {
  const size_t chunk = (size_t{64} << 20) / static_cast<size_t>(std::max(shards, 1));
  return std::clamp<size_t>(chunk & ~size_t{63}, size_t{64} << 10, size_t{1} << 20);
}

}  // namespace

std::string RecoveryPartName(const std::string& stem, int64_t n) {
  return stem + ".rec" + std::to_string(n);
}

RecoveryGroups::RecoveryGroups(int64_t dataParts, int recoveryPerGroup)
    : parts(std::max<int64_t>(dataParts, 1)), perGroup(recoveryPerGroup) {
  const int64_t most = kMaxShards - perGroup;
  count = (parts + most - 1) / most;
  size = (parts + count - 1) / count;
}

int64_t RecoveryGroups::PartsOf(int64_t group) const {
  return std::min(size, parts - group * size);
}

size_t RecoveryHeader::EncodedSize() const { return kFixedHeader + 4 * crcs.size() + 4; }

int64_t RecoveryHeader::PartSizeOf(int64_t part) const {
  // A part whose offset would not fit in 64 bits starts past any file's end.
  int64_t offset = 0;
  if (__builtin_mul_overflow(part - 1, partSize, &offset)) return 0;
  return std::clamp<int64_t>(fileSize - offset, 0, partSize);
}

std::string RecoveryHeader::Encode() const {
  std::string out(kMagic, sizeof kMagic);
  Put(out, kVersion, 2);
  Put(out, kCodeCauchy, 2);
  Put(out, EncodedSize(), 4);
  Put(out, static_cast<uint64_t>(partSize), 8);
  Put(out, static_cast<uint64_t>(fileSize), 8);
  Put(out, static_cast<uint64_t>(parts), 8);
  Put(out, static_cast<uint64_t>(group), 8);
  Put(out, static_cast<uint64_t>(groups), 8);
  Put(out, static_cast<uint64_t>(firstPart), 8);
  Put(out, crcs.size(), 4);
  Put(out, static_cast<uint64_t>(perGroup), 2);
  Put(out, static_cast<uint64_t>(index), 2);
  out.append(reinterpret_cast<const char*>(run.data()), run.size());
  Put(out, separator == "." ? 1 : 0, 1);
  Put(out, width, 1);
  out.append(kFixedHeader - out.size(), '\0');
  for (uint32_t crc : crcs) Put(out, crc, 4);
  const Isal& isal = LoadIsal();
  Put(out,
      CrcFinal(
          CrcAdd(isal, kCrcStart, reinterpret_cast<const unsigned char*>(out.data()), out.size())),
      4);
  return out;
}

std::optional<RecoveryHeader> RecoveryHeader::Decode(const std::string& bytes, int64_t size) {
  if (bytes.size() < kFixedHeader + 8 || bytes.compare(0, sizeof kMagic, kMagic, sizeof kMagic)) {
    return std::nullopt;
  }
  if (Get(bytes, 8, 2) != kVersion || Get(bytes, 10, 2) != kCodeCauchy) return std::nullopt;
  RecoveryHeader h;
  const uint64_t headerSize = Get(bytes, 12, 4);
  h.partSize = static_cast<int64_t>(Get(bytes, 16, 8));
  h.fileSize = static_cast<int64_t>(Get(bytes, 24, 8));
  h.parts = static_cast<int64_t>(Get(bytes, 32, 8));
  h.group = static_cast<int64_t>(Get(bytes, 40, 8));
  h.groups = static_cast<int64_t>(Get(bytes, 48, 8));
  h.firstPart = static_cast<int64_t>(Get(bytes, 56, 8));
  const uint64_t groupParts = Get(bytes, 64, 4);
  h.perGroup = static_cast<int>(Get(bytes, 68, 2));
  h.index = static_cast<int>(Get(bytes, 70, 2));
  std::memcpy(h.run.data(), bytes.data() + 72, h.run.size());
  const uint64_t separator = Get(bytes, 88, 1);
  h.width = static_cast<size_t>(Get(bytes, 89, 1));
  if (h.perGroup < 1 || h.perGroup > kMaxRecoveryParts || h.index < 1 || h.index > h.perGroup ||
      groupParts < 1 || groupParts > static_cast<uint64_t>(kMaxShards - h.perGroup) ||
      headerSize != kFixedHeader + 4 * groupParts + 4 || bytes.size() < headerSize ||
      separator > 1 || h.width < 1 || h.width > 19 || h.partSize < 0 || h.fileSize < 0 ||
      h.parts < 1 || h.parts > kMostRecoveredParts) {
    return std::nullopt;
  }
  // The sizes must describe a run a split writes, and the shard must be all there: the
  // file's own size bounds the shard's, however large a number the header holds.
  if ((h.partSize == 0 && h.fileSize != 0) ||
      (h.partSize > 0 && (h.fileSize - 1) / h.partSize >= h.parts) ||
      size < static_cast<int64_t>(headerSize) ||
      size - static_cast<int64_t>(headerSize) != h.partSize) {
    return std::nullopt;
  }
  const RecoveryGroups groups(h.parts, h.perGroup);
  if (h.groups != groups.count || h.group < 0 || h.group >= h.groups ||
      h.firstPart != groups.FirstOf(h.group) ||
      static_cast<int64_t>(groupParts) != groups.PartsOf(h.group)) {
    return std::nullopt;
  }
  for (uint64_t i = 0; i < groupParts; ++i) {
    h.crcs.push_back(static_cast<uint32_t>(Get(bytes, kFixedHeader + 4 * i, 4)));
  }
  h.separator = separator == 1 ? "." : "._";
  const Isal& isal = LoadIsal();
  const uint32_t crc = CrcFinal(CrcAdd(
      isal, kCrcStart, reinterpret_cast<const unsigned char*>(bytes.data()), headerSize - 4));
  if (crc != Get(bytes, headerSize - 4, 4)) return std::nullopt;
  return h;
}

// ---------------------------------------------------------------------------------------

struct RecoveryWriter::Impl {
  Impl(const RunNaming& n, int perGroup, int64_t parts, int64_t shard, int64_t file, mode_t m,
       int u)
      : isal(LoadIsal()),
        naming(n),
        groups(parts, perGroup),
        shardSize(shard),
        fileSize(file),
        mode(m),
        umask(u),
        crcs(static_cast<size_t>(groups.parts)) {
    std::random_device random;
    for (unsigned char& byte : run) byte = static_cast<unsigned char>(random());
    worker = std::thread([this] { Work(); });
  }
  ~Impl() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    worker.join();
    CloseParts();
  }

  void CloseParts() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }

  // Waits until the thread has every stripe handed to it; its failure, if any, is the
  // split's.
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return handed == ready || failure; });
    if (failure) std::rethrow_exception(failure);
  }

  // The thread: codes each stripe once the copy has it in every part of the group.
  void Work() {
    std::vector<std::vector<unsigned char>> data, coded;
    std::vector<unsigned char*> dataPointers, codedPointers;
    for (;;) {
      int64_t from = 0, to = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stopping || (!failure && ready > handed); });
        if (stopping) return;
        from = handed;
        to = ready;
      }
      try {
        const auto k = static_cast<int>(fds.size());
        const int m = groups.perGroup;
        const size_t chunk = ChunkFor(k + m);
        data.resize(static_cast<size_t>(k), std::vector<unsigned char>(chunk));
        coded.resize(static_cast<size_t>(m), std::vector<unsigned char>(chunk));
        dataPointers.clear();
        codedPointers.clear();
        for (auto& buffer : data) dataPointers.push_back(buffer.data());
        for (auto& buffer : coded) codedPointers.push_back(buffer.data());
        for (int64_t at = from; at < to;) {
          const auto len = static_cast<size_t>(std::min<int64_t>(to - at, chunk));
          for (int i = 0; i < k; ++i) {
            const int64_t part = groupFirst + i;
            const int64_t have =
                std::clamp<int64_t>(PartSize(part) - at, 0, static_cast<int64_t>(len));
            const auto n = static_cast<size_t>(have);
            auto& buffer = data[static_cast<size_t>(i)];
            if (ReadAt(fds[static_cast<size_t>(i)], naming.PartName(part), buffer.data(), n, at) !=
                n) {
              throw Failure(Action::Read, naming.PartName(part), EIO);
            }
            // A part shorter than the first enters the code ending in zeros.
            std::memset(buffer.data() + n, 0, len - n);
            states[static_cast<size_t>(i)] =
                CrcAdd(isal, states[static_cast<size_t>(i)], buffer.data(), n);
          }
          isal.encode(static_cast<int>(len), k, m, tables.data(), dataPointers.data(),
                      codedPointers.data());
          for (int j = 0; j < m; ++j) {
            const OpenFile& file = files[files.size() - static_cast<size_t>(m - j)]->file();
            const char* bytes = reinterpret_cast<const char*>(coded[static_cast<size_t>(j)].data());
            for (size_t done = 0; done < len;) {
              const ssize_t n =
                  ::pwrite(file.fd(), bytes + done, len - done,
                           static_cast<off_t>(headerSize + at) + static_cast<off_t>(done));
              if (n < 0 && errno == EINTR) continue;
              if (n < 0) throw Failure(Action::Write, file.path(), errno);
              done += static_cast<size_t>(n);
            }
          }
          at += static_cast<int64_t>(len);
        }
        {
          const std::lock_guard<std::mutex> lock(mutex);
          handed = to;
        }
        changed.notify_all();
      } catch (...) {
        {
          const std::lock_guard<std::mutex> lock(mutex);
          failure = std::current_exception();
        }
        changed.notify_all();
      }
    }
  }

  int64_t PartSize(int64_t part) const {
    return std::clamp<int64_t>(fileSize - (part - 1) * shardSize, 0, shardSize);
  }

  const Isal& isal;
  RunNaming naming;
  RecoveryGroups groups;
  int64_t shardSize, fileSize;
  mode_t mode;
  int umask;
  std::array<unsigned char, 16> run{};
  std::vector<uint32_t> crcs;
  std::vector<std::unique_ptr<ReplacementFile>> files;  // the group's, until it ends
  std::vector<std::string> written;                     // those in place
  // The group being written, shared with the thread: its parts' own descriptors (the split
  // closes them), their CRCs so far, the code's tables, and how far the stripes are done.
  int64_t groupFirst = 0;
  std::vector<int> fds;
  std::vector<uint32_t> states;
  std::vector<unsigned char> tables;
  int64_t headerSize = 0;
  std::mutex mutex;
  std::condition_variable changed;
  int64_t ready = 0, handed = 0;
  std::exception_ptr failure;
  bool stopping = false;
  std::thread worker;
};

RecoveryWriter::RecoveryWriter(const RunNaming& naming, int perGroup, int64_t parts,
                               int64_t shardSize, int64_t fileSize, mode_t mode, int umask)
    : impl_(std::make_unique<Impl>(naming, perGroup, parts, shardSize, fileSize, mode, umask)) {}

RecoveryWriter::~RecoveryWriter() = default;

void RecoveryWriter::BeginGroup(int64_t group, const std::vector<const OpenFile*>& parts) {
  Impl& w = *impl_;
  w.Drain();
  w.CloseParts();
  const auto k = static_cast<int>(parts.size());
  const int m = w.groups.perGroup;
  const std::vector<unsigned char> matrix = CodeMatrix(w.isal, k, m);
  w.tables.assign(size_t{32} * static_cast<size_t>(k) * static_cast<size_t>(m), 0);
  w.isal.initTables(k, m, const_cast<unsigned char*>(matrix.data()) + k * k, w.tables.data());
  w.headerSize = static_cast<int64_t>(kFixedHeader + 4 * static_cast<size_t>(k) + 4);
  for (int j = 0; j < m; ++j) {
    const std::string name = RecoveryPartName(w.naming.stem, group * m + j + 1);
    w.files.push_back(std::make_unique<ReplacementFile>(name, ReplacementOptions{w.mode, w.umask}));
  }
  for (const OpenFile* part : parts) {
    // Its own descriptor: the split closes each part once it is written.
    const int fd = ::fcntl(part->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw Failure(Action::Read, part->path(), errno);
    w.fds.push_back(fd);
  }
  w.groupFirst = w.groups.FirstOf(group);
  w.states.assign(parts.size(), kCrcStart);
  const std::lock_guard<std::mutex> lock(w.mutex);
  w.ready = w.handed = 0;
}

void RecoveryWriter::StripesUpTo(int64_t offset) {
  Impl& w = *impl_;
  {
    const std::lock_guard<std::mutex> lock(w.mutex);
    if (w.failure) std::rethrow_exception(w.failure);
    w.ready = std::min(offset, w.shardSize);
  }
  w.changed.notify_all();
}

void RecoveryWriter::EndGroup() {
  Impl& w = *impl_;
  StripesUpTo(w.shardSize);
  w.Drain();
  for (size_t i = 0; i < w.states.size(); ++i) {
    w.crcs[static_cast<size_t>(w.groupFirst - 1) + i] = CrcFinal(w.states[i]);
  }
  w.CloseParts();
  // The group's recovery parts are complete: in place now, so that a run of many groups
  // keeps no more of them open than one group has.
  const int m = w.groups.perGroup;
  const int64_t group = w.groups.GroupOf(w.groupFirst);
  for (int j = 0; j < m; ++j) {
    RecoveryHeader header;
    header.partSize = w.shardSize;
    header.fileSize = w.fileSize;
    header.parts = w.groups.parts;
    header.perGroup = m;
    header.index = j + 1;
    header.group = group;
    header.groups = w.groups.count;
    header.firstPart = w.groupFirst;
    header.run = w.run;
    header.separator = w.naming.separator;
    header.width = w.naming.width;
    const auto first = w.crcs.begin() + header.firstPart - 1;
    header.crcs.assign(first, first + w.groups.PartsOf(group));
    const std::string bytes = header.Encode();
    const OpenFile& file = w.files[static_cast<size_t>(j)]->file();
    if (::pwrite(file.fd(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      throw Failure(Action::Write, file.path(), errno ? errno : EIO);
    }
  }
  for (auto& file : w.files) {
    file->Commit();
    w.written.push_back(file->file().path());
  }
  w.files.clear();
}

const std::vector<std::string>& RecoveryWriter::Written() const { return impl_->written; }

// ---------------------------------------------------------------------------------------

namespace {

// The recovery parts beside a run's stem (STEM.rec and a number), the user's own regular
// files of a size a header fits in; what they say, or why they are passed over.
std::vector<RecoveryPart> ReadRecoveryParts(const std::string& stem, uid_t owner,
                                            std::vector<std::string>& notices) {
  std::vector<RecoveryPart> found;
  const std::vector<std::string> names = RecoveryPartNames(stem);
  for (const std::string& path : names) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) continue;
    // A link is not followed: it could lead anywhere, to a recovery part of anyone's.
    if (!S_ISREG(entry.st_mode)) {
      notices.push_back(Fill(Tr("recovery part {q0} is not a regular file; passed over"), {path}));
      continue;
    }
    if (entry.st_uid != owner) {
      notices.push_back(Fill(Tr("recovery part {q0} is another user's; passed over"), {path}));
      continue;
    }
    if (auto header = ReadRecoveryHeader(path)) {
      found.push_back({path, std::move(*header)});
    } else {
      notices.push_back(
          Fill(Tr("recovery part {q0} is damaged, or of another version; passed over"), {path}));
    }
  }
  return found;
}

// What is wrong with a part, as the recovery parts of its run describe it: nothing (an
// empty text), or why it is to be rebuilt.
class PartInspector {
 public:
  PartInspector(const Isal& isal, uid_t owner) : isal_(isal), owner_(owner) {}
  std::string Inspect(const std::string& path, int64_t size, uint32_t crc) {
    // A link is followed, as a merge follows it; it and its file must be the user's.
    struct stat link {
    }, entry{};
    if (::lstat(path.c_str(), &link) != 0) return Tr("missing");
    if (::stat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) {
      return Tr("not a regular file");
    }
    if (link.st_uid != owner_ || entry.st_uid != owner_) return Tr("another user's");
    if (entry.st_size < size) return Tr("cut short");
    if (entry.st_size > size) return Tr("longer than its split wrote it");
    return CrcOf(path) == crc ? std::string() : Tr("changed since its split (its CRC differs)");
  }

  // Reads the CRCs of these parts ahead, on as many threads as there are processors (up to
  // four): a part's CRC costs a read of it, and a run is read whole before a merge begins.
  void ReadAhead(const std::vector<std::string>& paths) {
    std::vector<uint32_t> found(paths.size());
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failed;
    const auto work = [&] {
      for (size_t i; (i = next++) < paths.size();) {
        try {
          found[i] = Compute(paths[i]);
        } catch (...) {
          const std::lock_guard<std::mutex> lock(failed);
          failure = std::current_exception();
        }
      }
    };
    const unsigned threads = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 4) - 1;
    std::vector<std::thread> helpers;
    for (unsigned t = 0; t < threads && t + 1 < paths.size(); ++t) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
    for (size_t i = 0; i < paths.size(); ++i) crcs_[paths[i]] = found[i];
  }

 private:
  uint32_t Compute(const std::string& path) const {
    OpenFile file = OpenForReading(path);
    std::vector<unsigned char> buffer(size_t{1} << 20);
    uint32_t state = kCrcStart;
    for (int64_t at = 0;;) {
      const size_t got = ReadAt(file, buffer.data(), buffer.size(), at);
      if (got == 0) break;
      state = CrcAdd(isal_, state, buffer.data(), got);
      at += static_cast<int64_t>(got);
    }
    return CrcFinal(state);
  }
  uint32_t CrcOf(const std::string& path) {
    if (auto known = crcs_.find(path); known != crcs_.end()) return known->second;
    return crcs_[path] = Compute(path);
  }

  const Isal& isal_;
  uid_t owner_;
  std::map<std::string, uint32_t> crcs_;
};

// Which split a recovery part is of: its mark, and the run it describes. Every recovery
// part of one split describes the same run; one that bears the mark but describes another
// (damaged where its CRC cannot tell, or made to look like one) is of none, and its groups
// and part numbers never index those of the run.
auto SplitOf(const RecoveryHeader& h) {
  return std::make_tuple(h.run, h.partSize, h.fileSize, h.parts, h.perGroup, h.separator, h.width);
}

}  // namespace

std::vector<std::string> RecoveryPartNames(const std::string& stem) {
  const std::string prefix = FileNameOf(stem) + ".rec";
  std::vector<std::string> names;
  DIR* folder = ::opendir(FolderOf(stem).c_str());
  if (!folder) return names;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() || !name.starts_with(prefix) || name[prefix.size()] == '0' ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos ||
        name.size() - prefix.size() > 6) {
      continue;
    }
    names.push_back(name);
  }
  ::closedir(folder);
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (std::string& name : names) name = DirectoryOf(stem) + name;
  return names;
}

std::optional<RecoveryHeader> ReadRecoveryHeader(const std::string& path) {
  std::string bytes(kFixedHeader + 4 * kMaxShards + 4, '\0');
  OpenFile file = OpenForReading(path);
  bytes.resize(ReadAt(file, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), 0));
  return RecoveryHeader::Decode(bytes, file.Size());
}

std::optional<RecoveryCheck> CheckWithRecovery(const RunNaming& naming, uid_t owner,
                                               std::vector<std::string>& notices,
                                               const par2::ReadProgress& progress) {
  std::vector<std::string> passed;
  std::vector<RecoveryPart> found = ReadRecoveryParts(naming.stem, owner, passed);
  if (found.empty()) {
    notices.insert(notices.end(), passed.begin(), passed.end());
    // A PAR 2.0 set stands in where there are no recovery parts.
    return CheckWithPar2(naming, owner, notices, progress);
  }
  const Isal& isal = LoadIsal();
  PartInspector inspector(isal, owner);
  {
    // The parts every split of the recovery parts names, where they may be whole.
    std::set<std::string> names;
    for (const RecoveryPart& part : found) {
      const RecoveryHeader& h = part.header;
      for (size_t i = 0; i < h.crcs.size(); ++i) {
        const int64_t number = h.firstPart + static_cast<int64_t>(i);
        const std::string name = h.Naming(naming.stem).PartName(number);
        struct stat entry {};
        if (::stat(name.c_str(), &entry) == 0 && S_ISREG(entry.st_mode) && entry.st_uid == owner &&
            entry.st_size == h.PartSizeOf(number)) {
          names.insert(name);
        }
      }
    }
    inspector.ReadAhead({names.begin(), names.end()});
  }
  // The split whose recovery parts describe the most parts as they are: a run split again
  // keeps no recovery parts of the earlier split, but a copy from elsewhere might.
  std::map<decltype(SplitOf(found.front().header)), int64_t> agreeing;
  for (const RecoveryPart& candidate : found) {
    if (agreeing.count(SplitOf(candidate.header))) continue;
    // One recovery part of each of the split's groups says what its parts are.
    std::map<int64_t, const RecoveryHeader*> groups;
    for (const RecoveryPart& same : found) {
      if (SplitOf(same.header) == SplitOf(candidate.header)) {
        groups.emplace(same.header.group, &same.header);
      }
    }
    int64_t whole = 0;
    const RunNaming names = candidate.header.Naming(naming.stem);
    for (const auto& [group, g] : groups) {
      for (size_t i = 0; i < g->crcs.size(); ++i) {
        const int64_t part = g->firstPart + static_cast<int64_t>(i);
        if (inspector.Inspect(names.PartName(part), g->PartSizeOf(part), g->crcs[i]).empty()) {
          ++whole;
        }
      }
    }
    agreeing[SplitOf(candidate.header)] = whole;
  }
  const auto best =
      std::max_element(agreeing.begin(), agreeing.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  // Recovery parts that describe none of the parts are another split's, unless no part is
  // there at all: then they are all there is to rebuild from.
  bool anyPart = false;
  for (const RecoveryPart& part : found) {
    if (SplitOf(part.header) != best->first) continue;
    const RunNaming names = part.header.Naming(naming.stem);
    for (int64_t number = part.header.firstPart;
         !anyPart && number < part.header.firstPart + static_cast<int64_t>(part.header.crcs.size());
         ++number) {
      struct stat entry {};
      anyPart = ::lstat(names.PartName(number).c_str(), &entry) == 0;
    }
  }
  const bool usable = best->second > 0 || !anyPart;
  RecoveryCheck check;
  for (RecoveryPart& part : found) {
    if (SplitOf(part.header) == best->first && usable) {
      check.used.push_back(std::move(part));
    } else if (SplitOf(part.header) == best->first) {
      // Another split's of the same name, or every part is damaged: which, nothing tells.
      passed.push_back(
          Fill(Tr("recovery part {q0} matches none of the parts; passed over"), {part.path}));
    } else {
      passed.push_back(Fill(Tr("recovery part {q0} is of another split of this file; passed over"),
                            {part.path}));
    }
  }
  notices.insert(notices.end(), passed.begin(), passed.end());
  if (check.used.empty()) return std::nullopt;
  check.run = check.used.front().header;
  check.naming = check.run.Naming(naming.stem);
  check.owner = owner;
  const RecoveryGroups groups(check.run.parts, check.run.perGroup);
  // Every group's CRCs, from whichever of its recovery parts is at hand.
  std::vector<std::optional<uint32_t>> crcs(static_cast<size_t>(check.run.parts));
  std::vector<std::set<int>> rows(static_cast<size_t>(groups.count));
  for (const RecoveryPart& part : check.used) {
    const RecoveryHeader& h = part.header;
    rows[static_cast<size_t>(h.group)].insert(h.index);
    for (size_t i = 0; i < h.crcs.size(); ++i) {
      crcs[static_cast<size_t>(h.firstPart - 1) + i] = h.crcs[i];
    }
  }
  std::vector<std::string> beyond;  // damaged parts of groups that cannot be rebuilt
  size_t usableRows = static_cast<size_t>(check.run.perGroup);  // of the worst such group
  for (int64_t group = 0; group < groups.count; ++group) {
    std::vector<int64_t> damaged;
    for (int64_t part = groups.FirstOf(group); part < groups.FirstOf(group) + groups.PartsOf(group);
         ++part) {
      const std::string name = check.naming.PartName(part);
      const auto& crc = crcs[static_cast<size_t>(part - 1)];
      const std::string wrong =
          crc ? inspector.Inspect(name, check.run.PartSizeOf(part), *crc) : Tr("missing");
      if (wrong.empty()) continue;
      damaged.push_back(part);
      check.damaged.push_back(part);
      check.damageNames.push_back(Fill(Tr("part {q0}: {1}"), {name, wrong}));
    }
    if (static_cast<size_t>(damaged.size()) > rows[static_cast<size_t>(group)].size()) {
      for (int64_t part : damaged) beyond.push_back(QuotedPath(check.naming.PartName(part)));
      usableRows = std::min(usableRows, rows[static_cast<size_t>(group)].size());
    }
  }
  if (!beyond.empty()) {
    std::string list;
    for (const std::string& name : beyond) list += (list.empty() ? "" : ", ") + name;
    throw Failure(Action::Merge, naming.PartName(1), Problem::TooManyDamaged,
                  {list, std::to_string(usableRows)});
  }
  return check;
}

void RebuildParts(const RecoveryCheck& check, const std::vector<int64_t>& parts,
                  const std::vector<const OpenFile*>& into, const par2::ReadProgress& progress) {
  if (check.par2) {
    RebuildFromPar2(check, parts, into, progress);
    return;
  }
  const Isal& isal = LoadIsal();
  const RecoveryHeader& run = check.run;
  const RecoveryGroups groups(run.parts, run.perGroup);
  const int m = run.perGroup;
  for (int64_t group = 0; group < groups.count; ++group) {
    const int k = static_cast<int>(groups.PartsOf(group));
    const int64_t first = groups.FirstOf(group);
    std::vector<size_t> lost;  // indexes into parts: those to rebuild
    for (size_t d = 0; d < parts.size(); ++d) {
      if (groups.GroupOf(parts[d]) == group) lost.push_back(d);
    }
    if (lost.empty()) continue;
    std::set<int64_t> lostParts;  // every damaged part of the group, which gives nothing
    for (int64_t part : check.damaged) {
      if (groups.GroupOf(part) == group) lostParts.insert(part);
    }
    // The CRCs the group's parts had, as every one of its recovery parts records them.
    std::vector<uint32_t> crcs;
    for (const RecoveryPart& recovery : check.used) {
      if (recovery.header.group == group) crcs = recovery.header.crcs;
    }
    // One try at the lost parts from whole shards, the recovery part `skipped` left out;
    // what is wrong with what it gave, if anything.
    const auto attempt = [&](const std::string& skipped) -> std::optional<Failure> {
      // Any k shards that are whole: the data parts first, then recovery parts.
      std::vector<int> rows;
      std::vector<OpenFile> sources;
      std::vector<int64_t> sourceSize, sourceOffset;
      for (int64_t part = first; part < first + k && static_cast<int>(rows.size()) < k; ++part) {
        if (lostParts.count(part)) continue;
        rows.push_back(static_cast<int>(part - first));
        sources.push_back(OpenForReading(check.naming.PartName(part)));
        sourceSize.push_back(run.PartSizeOf(part));
        sourceOffset.push_back(0);
      }
      for (const RecoveryPart& recovery : check.used) {
        if (static_cast<int>(rows.size()) == k) break;
        const RecoveryHeader& h = recovery.header;
        if (h.group != group || recovery.path == skipped) continue;
        rows.push_back(k + h.index - 1);
        sources.push_back(OpenForReading(recovery.path));
        sourceSize.push_back(run.partSize);
        sourceOffset.push_back(static_cast<int64_t>(h.EncodedSize()));
      }
      if (static_cast<int>(rows.size()) < k) {
        return Failure(Action::Merge, check.naming.PartName(1), Problem::RebuiltPartWrong,
                       {check.naming.PartName(parts[lost.front()])});
      }
      // The rows of the code for the shards at hand, inverted, give each lost data shard
      // from them.
      const std::vector<unsigned char> matrix = CodeMatrix(isal, k, m);
      std::vector<unsigned char> taken(static_cast<size_t>(k) * static_cast<size_t>(k)),
          inverse(taken.size());
      for (int r = 0; r < k; ++r) {
        std::memcpy(taken.data() + r * k, matrix.data() + rows[static_cast<size_t>(r)] * k,
                    static_cast<size_t>(k));
      }
      if (isal.invertMatrix(taken.data(), inverse.data(), k) != 0) {
        throw Failure(Action::Recover, "", Problem::IsalMissing);
      }
      const int lostCount = static_cast<int>(lost.size());
      std::vector<unsigned char> decode(static_cast<size_t>(lostCount) * static_cast<size_t>(k));
      for (int e = 0; e < lostCount; ++e) {
        const auto row = static_cast<int>(parts[lost[static_cast<size_t>(e)]] - first);
        std::memcpy(decode.data() + e * k, inverse.data() + row * k, static_cast<size_t>(k));
      }
      std::vector<unsigned char> tables(size_t{32} * static_cast<size_t>(k) *
                                        static_cast<size_t>(lostCount));
      isal.initTables(k, lostCount, decode.data(), tables.data());

      const size_t chunk = std::min(ChunkFor(k + lostCount),
                                    static_cast<size_t>(std::max<int64_t>(run.partSize, 1)));
      std::vector<std::vector<unsigned char>> in(static_cast<size_t>(k),
                                                 std::vector<unsigned char>(chunk));
      std::vector<std::vector<unsigned char>> out(static_cast<size_t>(lostCount),
                                                  std::vector<unsigned char>(chunk));
      std::vector<unsigned char*> inPointers, outPointers;
      for (auto& b : in) inPointers.push_back(b.data());
      for (auto& b : out) outPointers.push_back(b.data());
      std::vector<uint32_t> states(static_cast<size_t>(lostCount), kCrcStart);
      for (int64_t at = 0; at < run.partSize; at += static_cast<int64_t>(chunk)) {
        const size_t len = static_cast<size_t>(std::min<int64_t>(run.partSize - at, chunk));
        for (size_t s = 0; s < sources.size(); ++s) {
          // A data part shorter than the shard reads as ending in zeros, as it was encoded.
          const int64_t have =
              std::clamp<int64_t>(sourceSize[s] - at, 0, static_cast<int64_t>(len));
          const size_t got =
              ReadAt(sources[s], in[s].data(), static_cast<size_t>(have), sourceOffset[s] + at);
          if (static_cast<int64_t>(got) != have) {
            throw Failure(Action::Merge, check.naming.PartName(1), Problem::PartChanged,
                          {sources[s].path()});
          }
          std::memset(in[s].data() + have, 0, len - static_cast<size_t>(have));
        }
        isal.encode(static_cast<int>(len), k, lostCount, tables.data(), inPointers.data(),
                    outPointers.data());
        for (int e = 0; e < lostCount; ++e) {
          const size_t d = lost[static_cast<size_t>(e)];
          const int64_t part = parts[d];
          const auto keep = static_cast<size_t>(
              std::clamp<int64_t>(run.PartSizeOf(part) - at, 0, static_cast<int64_t>(len)));
          auto& state = states[static_cast<size_t>(e)];
          state = CrcAdd(isal, state, out[static_cast<size_t>(e)].data(), keep);
          WriteAll(*into[d], reinterpret_cast<const char*>(out[static_cast<size_t>(e)].data()),
                   keep);
        }
      }
      for (int e = 0; e < lostCount; ++e) {
        const int64_t part = parts[lost[static_cast<size_t>(e)]];
        if (CrcFinal(states[static_cast<size_t>(e)]) != crcs[static_cast<size_t>(part - first)]) {
          return Failure(Action::Merge, check.naming.PartName(1), Problem::RebuiltPartWrong,
                         {check.naming.PartName(part)});
        }
      }
      return std::nullopt;
    };
    // Where the parts come out wrong, a recovery part's shard is damaged: each of the
    // group's recovery parts is left out in turn while the others are enough.
    std::vector<off_t> starts;
    for (size_t d : lost) starts.push_back(::lseek(into[d]->fd(), 0, SEEK_CUR));
    std::vector<std::string> candidates = {""};
    int available = 0;
    for (const RecoveryPart& recovery : check.used) {
      if (recovery.header.group == group) ++available;
    }
    const auto spare = available - static_cast<int>(lostParts.size());
    for (const RecoveryPart& recovery : check.used) {
      if (recovery.header.group == group && spare > 0) candidates.push_back(recovery.path);
    }
    std::optional<Failure> wrong;
    for (const std::string& skipped : candidates) {
      if (wrong) {
        for (size_t e = 0; e < lost.size(); ++e) {
          const int fd = into[lost[e]]->fd();
          if (::ftruncate(fd, starts[e]) != 0 || ::lseek(fd, starts[e], SEEK_SET) < 0) {
            throw Failure(Action::Write, into[lost[e]]->path(), errno);
          }
        }
      }
      wrong = attempt(skipped);
      if (!wrong) break;
    }
    if (wrong) throw *wrong;
  }
}

}  // namespace quarvel
