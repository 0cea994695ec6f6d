// SPDX-License-Identifier: MIT
#include "engine/par2repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

#include "engine/checksum.h"
#include "engine/failure.h"
#include "engine/gf16.h"
#include "engine/workers.h"

namespace quarvel::par2 {
namespace {

// Checks files against a PAR 2.0 set slice by slice, then rebuilds what is damaged. CheckFiles
// hashes the slices and records in a SetCheck which of them hold. RebuildFiles sorts those slices
// into known and unknown, takes as many whole recovery slices as there are unknown ones, and
// treats them as linear equations over a 16-bit field. It inverts their matrix once, then works
// through the slices stripe by stripe, so that whole slices need not fit in memory. A SetCheck
// points into its RecoverySet, which must stay alive and in place until the rebuild ends.
constexpr size_t kBlock = size_t{1} << 20;
// About the most the sums of a rebuild hold at once, besides the slices read for them.
constexpr size_t kSumsMemory = size_t{64} << 20;

// One shared block, built on first use and only read afterwards, so threads can pad from it at the
// same time.
const std::vector<uint8_t>& Zeros() {
  static const std::vector<uint8_t> zeros(kBlock);
  return zeros;
}

// A name that stays in the set's folder: no other folder's file is read or written for it.
bool PlainName(const std::string& name) {
  // A zero byte is refused because c_str() would end there, and the system would open a shorter
  // name than the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The checksums of a slice fed in pieces, padded with zeros to the slice's size at the end.
class SliceHashes {
 public:
  SliceHashes() : md5_(DigestKind::Md5), crc_(DigestKind::Crc32) {}
  void Update(const uint8_t* bytes, size_t size) {
    md5_.Update(bytes, size);
    crc_.Update(bytes, size);
  }
  // Needs fed <= sliceSize: the subtraction is unsigned and would wrap to a huge count. With
  // slices of 1000 bytes, a file of 2500 has a last slice of 500, which gets 500 zeros here.
  void PadTo(uint64_t fed, uint64_t sliceSize) {
    for (uint64_t left = sliceSize - fed; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kBlock));
      Update(Zeros().data(), n);
      left -= n;
    }
  }
  bool Holds(const SliceChecksum& expected) {
    return CrcValue(crc_.Final()) == expected.crc && Md5Part(md5_.Final()) == expected.md5;
  }

 private:
  Hasher md5_, crc_;
};

// The file at `path` if it is a regular file of `owner`'s, or the owner's link to one, as a
// merge joins it; opened without waiting on anything else that may stand there.
OpenFile OpenOwnFile(const std::string& path, uid_t owner) {
  struct stat link {
  }, target{};
  // lstat looks at the link itself and stat at what it leads to, so both have to be the owner's.
  if (::lstat(path.c_str(), &link) != 0 || link.st_uid != owner ||
      ::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode) || target.st_uid != owner) {
    return {};
  }
  try {
    OpenFile file = OpenForReading(path);
    struct stat now {};
    // The path may have come to name something else between stat and open; device and inode show
    // that the opened file is the one whose owner and type were checked.
    if (::fstat(file.fd(), &now) != 0 || now.st_ino != target.st_ino ||
        now.st_dev != target.st_dev) {
      return {};
    }
    return file;
  } catch (const Failure&) {
    return {};
  }
}

// A file of slices that hold, opened for each read rather than held, so that a run of
// thousands of parts stays within the limit of open files. Without a lock: a repair holds
// the damaged parts it replaces, whose good slices are still read.
OpenFile OpenUnlocked(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the process's controlling one.
  const int fd = RetryOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  OpenFile file(fd, path);
  if (fd < 0 || !IsRegularAndBlocking(fd)) return {};
  return file;
}

// The inverse of the n x n matrix `a` (row by row), by Gauss-Jordan elimination; nothing
// where it has none.
std::optional<std::vector<gf16::Element>> Inverted(std::vector<gf16::Element> a, size_t n) {
  std::vector<gf16::Element> inverse(n * n, 0);
  for (size_t i = 0; i < n; ++i) inverse[i * n + i] = 1;
  for (size_t column = 0; column < n; ++column) {
    // Only rows from `column` down are searched, as those above already serve earlier columns. In
    // the matrix 0 1 / 1 0 the first pivot is found in row 1, and the rows are swapped.
    size_t pivot = column;
    while (pivot < n && a[pivot * n + column] == 0) ++pivot;
    if (pivot == n) return std::nullopt;
    if (pivot != column) {
      for (size_t j = 0; j < n; ++j) {
        std::swap(a[pivot * n + j], a[column * n + j]);
        std::swap(inverse[pivot * n + j], inverse[column * n + j]);
      }
    }
    const gf16::Element scale = gf16::Inverse(a[column * n + column]);
    for (size_t j = 0; j < n; ++j) {
      a[column * n + j] = gf16::Multiply(a[column * n + j], scale);
      inverse[column * n + j] = gf16::Multiply(inverse[column * n + j], scale);
    }
    for (size_t row = 0; row < n; ++row) {
      // Kept as a copy, since the loop below turns this very element into zero while the factor is
      // still needed. Subtraction in this field is XOR, hence ^=.
      const gf16::Element factor = a[row * n + column];
      if (row == column || factor == 0) continue;
      for (size_t j = 0; j < n; ++j) {
        a[row * n + j] ^= gf16::Multiply(factor, a[column * n + j]);
        inverse[row * n + j] ^= gf16::Multiply(factor, inverse[column * n + j]);
      }
    }
  }
  return inverse;
}

struct SliceAt {
  size_t file;
  uint64_t slice;  // within its file
  size_t index;    // across the set, which gives its constant
};

}  // namespace

// The set must be complete: a missing description makes at() throw, and SlicesOf divides by the
// slice size. Slices start out as not holding, so a file that is passed over counts with all of
// its slices as missing.
SetCheck CheckFiles(const RecoverySet& set, const std::string& folder, uid_t owner,
                    const ReadProgress& progress) {
  SetCheck check;
  check.set = &set;
  check.recoverySlices = set.recovery.size();
  for (const Md5& id : set.files) {
    FileFound found;
    found.description = &set.descriptions.at(id);
    found.path = folder + "/" + found.description->name;
    found.good.assign(set.SlicesOf(found.description->length), false);
    check.files.push_back(std::move(found));
  }
  uint64_t total = 0;
  for (const FileFound& found : check.files) total += found.description->length;
  std::atomic<uint64_t> done = 0;
  std::atomic<bool> stopping = false;
  std::exception_ptr stopped;
  Workers workers(std::min(HelperThreads(), check.files.size()));
  // An exception from `progress` is kept rather than thrown through the workers: `stopping` ends
  // their read loops at the next block, and it is thrown on once Run has returned.
  const auto tick = [&] {
    if (!progress || stopping) return;
    try {
      progress(done, total);
    } catch (...) {
      stopped = std::current_exception();
      stopping = true;
    }
  };
  workers.Run(
      check.files.size(),
      [&](size_t i) {
        // One file goes to one call, so no two threads write bits of the same `good`, whose
        // vector<bool> packs many slices into one word.
        FileFound& found = check.files[i];
        if (!PlainName(found.description->name)) return;
        const OpenFile file = OpenOwnFile(found.path, owner);
        if (file.fd() < 0 || ::fstat(file.fd(), &found.seen) != 0) return;
        found.present = true;
        const uint64_t size = static_cast<uint64_t>(file.Size());
        found.exact = size == found.description->length;
        std::vector<uint8_t> block(kBlock);
        for (uint64_t s = 0; s < found.good.size(); ++s) {
          const uint64_t start = s * set.sliceSize;
          const uint64_t end = std::min(start + set.sliceSize, found.description->length);
          SliceHashes hashes;
          uint64_t fed = 0;
          while (start + fed < end && !stopping) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(end - start - fed, kBlock));
            const size_t got =
                ReadWhatCanBeRead(file.fd(), block.data(), want, static_cast<int64_t>(start + fed));
            hashes.Update(block.data(), got);
            fed += got;
            done += got;
            // A short read means the file ends early or cannot be read here. The slice then stops
            // before `end` and fails below, whatever its padded checksums say.
            if (got < want) break;
          }
          hashes.PadTo(fed, set.sliceSize);
          found.good[s] = start + fed == end && hashes.Holds(found.description->slices[s]);
        }
      },
      progress ? std::function<void()>(tick) : std::function<void()>());
  if (stopped) std::rethrow_exception(stopped);
  // Files that were missing or short added less than their length to `done`, so the end is
  // reported outright.
  if (progress) progress(total, total);
  for (const FileFound& found : check.files) {
    check.missingSlices +=
        static_cast<size_t>(std::count(found.good.begin(), found.good.end(), false));
  }
  return check;
}

bool RebuildFiles(const SetCheck& check, const std::vector<RebuildTarget>& targets,
                  const ReadProgress& progress) {
  const RecoverySet& set = *check.set;
  const uint64_t sliceSize = set.sliceSize;
  std::vector<SliceAt> known, unknown;
  size_t index = 0;
  for (size_t f = 0; f < check.files.size(); ++f) {
    // `index` runs on across files and counts good and bad slices alike, because a slice's
    // constant depends on its place in the whole set. With files of 3 and 2 slices, the second
    // file's first slice has index 3.
    for (uint64_t s = 0; s < check.files[f].good.size(); ++s, ++index) {
      (check.files[f].good[s] ? known : unknown).push_back({f, s, index});
    }
  }
  if (index > kMostInputSlices) return false;
  // The first whole recovery slices, as many as there are slices to solve.
  std::vector<uint32_t> exponents;
  std::map<std::string, OpenFile> opened;  // the volumes, each once however many slices it holds
  std::vector<const OpenFile*> volumes;
  std::vector<int64_t> offsets;
  // Each slice's packet is read whole for its MD5, many at once: as many as are wanted, and
  // as many again after each that does not hold.
  std::vector<std::pair<uint32_t, const RecoverySliceData*>> candidates;
  for (const auto& [exponent, data] : set.recovery) candidates.emplace_back(exponent, &data);
  // Chars rather than vector<bool>, so that threads setting neighbouring entries write separate
  // bytes.
  std::vector<char> holds(candidates.size(), 0);
  {
    Workers checking(std::min(HelperThreads(), candidates.size()));
    size_t looked = 0;
    for (size_t whole = 0; whole < unknown.size() && looked < candidates.size();) {
      // With 5 slices missing and 8 candidates, the first round checks 5; if 2 of those fail, the
      // next checks 2 more. Candidates never looked at stay 0 and are skipped below.
      const size_t count = std::min(unknown.size() - whole, candidates.size() - looked);
      checking.Run(count, [&](size_t k) {
        holds[looked + k] = RecoverySliceHolds(set, *candidates[looked + k].second) ? 1 : 0;
      });
      whole += static_cast<size_t>(
          std::count(holds.begin() + static_cast<std::ptrdiff_t>(looked),
                     holds.begin() + static_cast<std::ptrdiff_t>(looked + count), 1));
      looked += count;
    }
  }
  for (size_t c = 0; c < candidates.size(); ++c) {
    if (exponents.size() == unknown.size()) break;
    if (!holds[c]) continue;
    const auto& [exponent, found] = candidates[c];
    const RecoverySliceData& data = *found;
    exponents.push_back(exponent);
    if (opened.count(data.path) == 0) opened[data.path] = OpenForReading(data.path);
    // Pointers to a std::map's values stay valid as more volumes are added.
    volumes.push_back(&opened[data.path]);
    offsets.push_back(data.offset);
  }
  if (exponents.size() < unknown.size()) return false;
  const size_t n = unknown.size();
  std::vector<gf16::Element> matrix(n * n);
  for (size_t r = 0; r < n; ++r) {
    for (size_t k = 0; k < n; ++k) {
      // Row r is a recovery slice and column k a missing one. A recovery slice is the sum of all
      // input slices, each times its constant raised to the slice's exponent. With exponent 0 each
      // factor is 1, so a single missing slice is the XOR of the recovery slice and all the
      // others.
      matrix[r * n + k] = gf16::Power(InputSliceConstant(unknown[k].index), exponents[r]);
    }
  }
  const std::optional<std::vector<gf16::Element>> inverse = Inverted(matrix, n);
  if (!inverse) return false;

  std::map<size_t, const RebuildTarget*> targetOf;
  for (const RebuildTarget& target : targets) targetOf[target.file] = &target;
  // `sums` and `solved` each take n stripes, so each gets half of kSumsMemory. For n = 10 that is
  // 3355443 bytes, cut to 3355392 as a multiple of 64; a slice of 8 MiB then takes three passes. A
  // smaller slice is done in one.
  const size_t stripe = static_cast<size_t>(std::clamp<uint64_t>(
      std::min<uint64_t>(kSumsMemory / 2 / std::max<size_t>(n, 1) / 64 * 64, sliceSize), 64,
      4 << 20));
  // The known slices read at once get about another half of kSumsMemory; at least one is read
  // however large the stripe.
  const size_t batch =
      std::clamp<size_t>(kSumsMemory / 2 / stripe, 1, std::max<size_t>(known.size(), 1));
  std::vector<std::vector<uint8_t>> sums(n, std::vector<uint8_t>(stripe)),
      solved(n, std::vector<uint8_t>(stripe)),
      block(std::min(batch, std::max<size_t>(known.size(), 1)), std::vector<uint8_t>(stripe));
  std::vector<std::unique_ptr<SliceHashes>> hashes(n);
  for (auto& h : hashes) h = std::make_unique<SliceHashes>();
  std::atomic<bool> readWhole = true;
  Workers workers(HelperThreads());
  // A byte range of a missing slice depends only on the same range of the other slices, so each
  // stripe is solved by itself. With nothing missing the loop is skipped and only the copying
  // below remains.
  for (uint64_t at = 0; n > 0 && at < sliceSize; at += stripe) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(stripe, sliceSize - at));
    // Reading the recovery data into `sums` also overwrites what the last stripe left there.
    workers.Run(n, [&](size_t r) {
      if (ReadWhatCanBeRead(volumes[r]->fd(), sums[r].data(), length,
                            offsets[r] + static_cast<int64_t>(at)) != length) {
        readWhole = false;
      }
    });
    if (!readWhole) return false;
    for (size_t first = 0; first < known.size(); first += batch) {
      const size_t count = std::min(batch, known.size() - first);
      workers.Run(count, [&](size_t k) {
        const SliceAt& slice = known[first + k];
        const uint64_t length_ = check.files[slice.file].description->length;
        const uint64_t start = slice.slice * sliceSize + at;
        // The part of the stripe that lies within the file, 0 when it starts past the end. The
        // rest is zeroed below, because the recovery data counts a file's last slice as padded and
        // the block still holds earlier bytes.
        const size_t real =
            static_cast<size_t>(std::min<uint64_t>(length, start < length_ ? length_ - start : 0));
        const OpenFile file = OpenUnlocked(check.files[slice.file].path);
        if (file.fd() < 0 || ReadWhatCanBeRead(file.fd(), block[k].data(), real,
                                               static_cast<int64_t>(start)) != real) {
          readWhole = false;
        }
        std::memset(block[k].data() + real, 0, length - real);
      });
      if (!readWhole) return false;
      // Adding is XOR here, so adding a known slice's share takes it out of the recovery data.
      // Once all batches are through, `sums` depends on the missing slices alone.
      workers.RunInPieces(n, length, [&](size_t r, size_t from, size_t to) {
        for (size_t k = 0; k < count; ++k) {
          gf16::MultiplyAdd(sums[r].data() + from, block[k].data() + from, to - from,
                            gf16::Power(InputSliceConstant(known[first + k].index), exponents[r]));
        }
      });
    }
    // Multiplies row k of the inverse by `sums`, which gives missing slice k for this stripe.
    workers.RunInPieces(n, length, [&](size_t k, size_t from, size_t to) {
      std::memset(solved[k].data() + from, 0, to - from);
      for (size_t r = 0; r < n; ++r) {
        gf16::MultiplyAdd(solved[k].data() + from, sums[r].data() + from, to - from,
                          (*inverse)[k * n + r]);
      }
    });
    workers.Run(n, [&](size_t k) {
      // Stripes come in order and include the padding, so the hash covers the full slice without
      // PadTo. It comes before the target lookup because missing slices of files that are not
      // targets are verified too.
      hashes[k]->Update(solved[k].data(), length);
      const auto target = targetOf.find(unknown[k].file);
      if (target == targetOf.end()) return;
      const uint64_t fileLength = check.files[unknown[k].file].description->length;
      const uint64_t start = unknown[k].slice * sliceSize + at;
      if (start >= fileLength) return;
      WriteAt(*target->second->into, solved[k].data(),
              static_cast<size_t>(std::min<uint64_t>(length, fileLength - start)),
              target->second->at + static_cast<int64_t>(start));
    });
    if (progress) progress(at + length, sliceSize);
  }
  // The checksums cover whole slices, so they can be compared only after the last stripe, when the
  // targets are already written.
  for (size_t k = 0; k < n; ++k) {
    const FileDescription& description = *check.files[unknown[k].file].description;
    if (!hashes[k]->Holds(description.slices[unknown[k].slice])) return false;
  }
  // The slices of the targets that held are copied as they are.
  std::vector<uint8_t> bytes(kBlock);
  for (const SliceAt& slice : known) {
    const auto target = targetOf.find(slice.file);
    if (target == targetOf.end()) continue;
    const uint64_t fileLength = check.files[slice.file].description->length;
    const uint64_t start = slice.slice * sliceSize;
    const uint64_t end = std::min(start + sliceSize, fileLength);
    // Checked again as it is copied: the file may have changed since it was looked at.
    SliceHashes copied;
    const OpenFile file = OpenUnlocked(check.files[slice.file].path);
    if (file.fd() < 0) return false;
    for (uint64_t at = start; at < end;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(end - at, kBlock));
      if (ReadWhatCanBeRead(file.fd(), bytes.data(), want, static_cast<int64_t>(at)) != want) {
        return false;
      }
      copied.Update(bytes.data(), want);
      WriteAt(*target->second->into, bytes.data(), want,
              target->second->at + static_cast<int64_t>(at));
      at += want;
    }
    copied.PadTo(end - start, sliceSize);
    if (!copied.Holds(check.files[slice.file].description->slices[slice.slice])) return false;
  }
  return true;
}

}  // namespace quarvel::par2
