// SPDX-License-Identifier: MIT
#include "engine/par2create.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>

#include "engine/checksum.h"
#include "engine/failure.h"
#include "engine/gf16.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/operation.h"
#include "engine/par2packets.h"
#include "engine/replacement.h"
#include "engine/workers.h"

namespace quarvel::par2 {
namespace {

// Volumes of 1, 2, 4, ... slices: a recipient missing one part fetches the smallest.
std::vector<std::pair<int, int>> VolumeRanges(int recovery) {
  std::vector<std::pair<int, int>> ranges;  // first exponent, count
  for (int first = 0, count = 1; first < recovery; first += count, count *= 2) {
    ranges.emplace_back(first, std::min(count, recovery - first));
  }
  return ranges;
}

std::string Padded(int value, int width) {
  std::string digits = std::to_string(value);
  return std::string(static_cast<size_t>(std::max<int>(0, width - static_cast<int>(digits.size()))),
                     '0') +
         digits;
}

// Up to this many files are held open from the first read to the last; more are opened
// again for each stripe, so that a run of thousands of parts keeps within the limit of open
// files.
constexpr size_t kHeldFiles = 256;

struct Input {
  size_t index = 0;  // as given
  const SetInput* given = nullptr;
  Md5 id{}, whole{};
  std::unique_ptr<Hasher> slice, crc;  // of the slice: the file padded with zeros
  bool wholeTaken = false;
};

}  // namespace

std::vector<std::string> RecoverySetNames(const std::string& stem, int recovery) {
  std::vector<std::string> names = {stem + ".par2"};
  const int width = std::max<int>(2, static_cast<int>(std::to_string(recovery).size()));
  for (const auto& [first, count] : VolumeRanges(recovery)) {
    names.push_back(stem + ".vol" + Padded(first, width) + "+" + Padded(count, width) + ".par2");
  }
  return names;
}

std::vector<std::string> WriteRecoverySet(const std::vector<SetInput>& given,
                                          const StripeReader& read, const std::string& stem,
                                          int recovery, const SetOptions& options) {
  std::vector<Input> inputs;
  uint64_t longest = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    // An empty file has no slice, and nothing to rebuild: it is no file of the set.
    if (given[i].length == 0) continue;
    Input& in = inputs.emplace_back();
    in.index = i;
    in.given = &given[i];
    longest = std::max(longest, given[i].length);
    in.id = FileId(given[i].first16k, given[i].length, given[i].name);
    in.slice = std::make_unique<Hasher>(DigestKind::Md5);
    in.crc = std::make_unique<Hasher>(DigestKind::Crc32);
  }
  // The set's order, which fixes each slice's constant.
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& a, const Input& b) { return IdBefore(a.id, b.id); });
  // A slice holds the longest file, in whole words of four bytes.
  const uint64_t sliceSize = std::max<uint64_t>(4, (longest + 3) / 4 * 4);

  std::string mainBody;
  PutU64(mainBody, sliceSize);
  PutU32(mainBody, static_cast<uint32_t>(inputs.size()));
  for (const Input& in : inputs) Put(mainBody, in.id);
  const Md5 set = Md5Of(mainBody);

  // The recovery slices' sums are made a stripe at a time, each stripe written into its
  // packet in its volume as soon as every file's bytes are in.
  const std::vector<std::string> names = RecoverySetNames(stem, recovery);
  const std::vector<std::pair<int, int>> ranges = VolumeRanges(recovery);
  std::vector<std::unique_ptr<ReplacementFile>> outputs;
  for (const std::string& name : names) {
    outputs.push_back(std::make_unique<ReplacementFile>(
        name, ReplacementOptions{.mode = options.mode, .umask = options.umask}));
  }
  const uint64_t packetSize = kHeaderSize + 4 + sliceSize;
  struct Slice {
    const OpenFile* volume;
    int64_t at;  // where its packet starts
    std::unique_ptr<Hasher> md5;
    std::vector<uint8_t> sum;
  };
  std::vector<Slice> slices;
  for (size_t v = 0; v < ranges.size(); ++v) {
    for (int k = 0; k < ranges[v].second; ++k) {
      Slice slice{&outputs[v + 1]->file(),
                  static_cast<int64_t>(k * packetSize),
                  std::make_unique<Hasher>(DigestKind::Md5),
                  {}};
      std::string start;
      Put(start, set);
      start.append(kRecoverySliceType, sizeof kRecoverySliceType);
      PutU32(start, static_cast<uint32_t>(ranges[v].first + k));
      slice.md5->Update(start.data(), start.size());
      slices.push_back(std::move(slice));
    }
  }
  // Half the memory for the sums, half for the files' stripes: stripes short enough for
  // every file's to be read and hashed at once, each by one thread, then the sums made in
  // pieces, by all threads even where there are few sums. Each sum has two stripes: one is
  // hashed and written while the files' next stripes are read into the other. Only a set of
  // thousands of slices takes more than the memory given: stripes of 4 KiB each.
  const size_t stripe = static_cast<size_t>(std::clamp<uint64_t>(
      options.memory / 2 / std::max<size_t>({2 * slices.size(), inputs.size(), 1}) / 64 * 64,
      4 << 10, 8 << 20));
  const size_t batch = std::clamp<size_t>(options.memory / 2 / stripe, 1, inputs.size());
  for (Slice& slice : slices) slice.sum.resize(2 * stripe);
  std::vector<std::vector<uint8_t>> block(std::min(batch, inputs.size()),
                                          std::vector<uint8_t>(stripe));
  std::vector<uint16_t> constants(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) constants[i] = InputSliceConstant(i);
  Workers workers(HelperThreads());
  const auto sumOf = [&](size_t e, uint64_t at) {
    return slices[e].sum.data() + (at / stripe % 2) * stripe;
  };
  const auto writeSum = [&](size_t e, uint64_t at) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(stripe, sliceSize - at));
    slices[e].md5->Update(sumOf(e, at), length);
    WriteAt(*slices[e].volume, sumOf(e, at), length,
            slices[e].at + static_cast<int64_t>(kHeaderSize + 4 + at));
  };

  for (uint64_t at = 0; at < sliceSize; at += stripe) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(stripe, sliceSize - at));
    for (size_t first = 0; first < inputs.size(); first += batch) {
      const size_t count = std::min(batch, inputs.size() - first);
      // The sums of the stripe before, done, go out beside the first batch.
      const size_t sums = first == 0 && at > 0 ? slices.size() : 0;
      workers.Run(count + sums, [&](size_t k) {
        if (k >= count) {
          writeSum(k - count, at - stripe);
          return;
        }
        Input& in = inputs[first + k];
        uint8_t* bytes = block[k].data();
        const uint64_t fileLength = in.given->length;
        const size_t real =
            static_cast<size_t>(std::min<uint64_t>(length, fileLength > at ? fileLength - at : 0));
        if (real > 0) read(in.index, at, bytes, real, at + real == fileLength);
        std::memset(bytes + real, 0, length - real);
        in.slice->Update(bytes, real);
        if (!in.wholeTaken && at + real == fileLength) {
          in.whole = Md5Part(in.slice->SoFar());
          in.wholeTaken = true;
        }
        in.slice->Update(bytes + real, length - real);
        in.crc->Update(bytes, length);
      });
      workers.RunInPieces(slices.size(), length, [&](size_t e, size_t from, size_t to) {
        uint8_t* sum = sumOf(e, at);
        if (first == 0) std::memset(sum + from, 0, to - from);
        for (size_t k = 0; k < count; ++k) {
          gf16::MultiplyAdd(sum + from, block[k].data() + from, to - from,
                            gf16::Power(constants[first + k], static_cast<uint32_t>(e)));
        }
      });
    }
    if (options.progress) options.progress(at + length, sliceSize);
  }
  const uint64_t lastStripe = (sliceSize - 1) / stripe * stripe;
  workers.Run(slices.size(), [&](size_t e) { writeSum(e, lastStripe); });
  for (size_t e = 0; e < slices.size(); ++e) {
    std::string header =
        Header(set, kRecoverySliceType, 4 + sliceSize, Md5Part(slices[e].md5->Final()));
    PutU32(header, static_cast<uint32_t>(e));
    WriteAt(*slices[e].volume, header.data(), header.size(), slices[e].at);
  }

  // What every file of the set carries, so that any one of them is enough to check the run.
  std::string critical = Packet(set, kMainType, mainBody);
  for (const Input& in : inputs) {
    std::string description;
    Put(description, in.id);
    Put(description, in.whole);
    Put(description, in.given->first16k);
    PutU64(description, in.given->length);
    description += in.given->name;
    critical += Packet(set, kFileDescriptionType, description);
    std::string checksums;
    Put(checksums, in.id);
    Put(checksums, Md5Part(in.slice->Final()));
    PutU32(checksums, CrcValue(in.crc->Final()));
    critical += Packet(set, kSliceChecksumType, checksums);
  }
  critical += Packet(set, kCreatorType, options.creator);
  for (size_t v = 0; v < outputs.size(); ++v) {
    const int count = v == 0 ? 0 : ranges[v - 1].second;
    WriteAt(outputs[v]->file(), critical.data(), critical.size(),
            static_cast<int64_t>(static_cast<uint64_t>(count) * packetSize));
  }
  for (auto& output : outputs) output->Commit();
  return names;
}

std::vector<std::string> WriteRecoverySet(const std::vector<std::string>& files,
                                          const std::string& stem, int recovery,
                                          const SetOptions& options) {
  struct File {
    OpenFile held;
    struct stat before {};
  };
  std::vector<File> opened(files.size());
  std::vector<SetInput> inputs(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    File& file = opened[i];
    file.held = OpenForReading(files[i]);
    if (::fstat(file.held.fd(), &file.before) != 0) throw Failure(Action::Read, files[i], errno);
    inputs[i].name = FileNameOf(files[i]);
    inputs[i].length = static_cast<uint64_t>(file.before.st_size);
    std::vector<uint8_t> first(
        static_cast<size_t>(std::min<uint64_t>(inputs[i].length, kFirst16k)));
    if (ReadAt(file.held, first.data(), first.size(), 0) != first.size()) {
      throw Failure(Action::Read, files[i], Problem::ChangedWhileRead);
    }
    inputs[i].first16k = Md5Of(first.data(), first.size());
    if (files.size() > kHeldFiles) file.held = OpenFile();
  }
  const auto read = [&](size_t i, uint64_t at, uint8_t* bytes, size_t length, bool last) {
    File& file = opened[i];
    // The file as it was first read; changed since, it fails as a file that changed.
    OpenFile reopened;
    if (file.held.fd() < 0) {
      reopened = OpenForReading(files[i]);
      struct stat now {};
      if (::fstat(reopened.fd(), &now) != 0 || !SameState(file.before, now)) {
        throw Failure(Action::Read, files[i], Problem::ChangedWhileRead);
      }
    }
    const OpenFile& from = file.held.fd() >= 0 ? file.held : reopened;
    if (ReadAt(from, bytes, length, static_cast<int64_t>(at)) != length ||
        (last && !UnchangedSince(file.before, from.fd(), files[i]))) {
      throw Failure(Action::Read, files[i], Problem::ChangedWhileRead);
    }
  };
  return WriteRecoverySet(inputs, read, stem, recovery, options);
}

}  // namespace quarvel::par2
