// SPDX-License-Identifier: MIT
// The splitter and the merger. They reach the window only through SplitMergeHost, so they
// run the same under the real window, the command line and the tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/failure.h"

namespace quarvel {

// What an operation tells whoever runs it, and asks of it. The operation's own values (the
// source, the sizes, the names) are its arguments; nothing here changes them while it runs.
class SplitMergeHost {
 public:
  virtual ~SplitMergeHost() = default;
  // The progress position, 0 .. 100.
  virtual void SetProgressPosition(int p) = 0;
  // Lets the window handle every waiting event; any handler may run from here.
  virtual void ProcessPendingEvents() = 0;
  // While one part is copied, after each chunk of kPartChunk bytes: `copied` of about
  // `total` bytes of the part are done, over which the position goes from `from` to `to`.
  // For showing it; the host may let its window answer too, but the operation's own
  // values are its arguments. Does nothing unless overridden.
  virtual void PartProgress(int from, int to, int64_t copied, int64_t total) {
    (void)from, (void)to, (void)copied, (void)total;
  }
  // Bytes of the whole operation done so far, after each chunk and each part, for a
  // terminal's progress line. Does nothing unless overridden.
  virtual void BytesDone(int64_t done, int64_t total) { (void)done, (void)total; }
  // Asked after each chunk and between parts: true ends the operation there with Stopped,
  // the round trip kept (see SplitFile and MergeFiles).
  virtual bool StopRequested() { return false; }
};

// Asks the split, merge or check running now, if any, to stop at its next chunk as its
// host's Stop would, the round trip kept: for a signal that is to end the program (Ctrl+C on
// a terminal), so that it leaves what a Stop leaves. Safe in a signal handler. False where
// none runs, or one was asked already: the signal is then to end the program at once.
bool StopRunningOperation() noexcept;

// Whether the host, or StopRunningOperation, asked the running operation to stop.
bool StopAsked(SplitMergeHost& host);

// Counts an operation as running, for StopRunningOperation, for as long as it lives.
class RunningOperation {
 public:
  RunningOperation();
  ~RunningOperation();
  RunningOperation(const RunningOperation&) = delete;
  RunningOperation& operator=(const RunningOperation&) = delete;
};

// An operation ended because its host asked it to stop.
class Stopped : public Failure {
 public:
  using Failure::Failure;
};

// The checksum file a split writes beside its parts, for a merge or any checker to prove the
// run whole: NAME.sfv (the CRC-32 of each part, as cksfv and the Windows checkers read it),
// NAME.sha256 (each part and the whole file, as sha256sum writes it), or none.
enum class ChecksumFile : uint8_t { Sfv, Sha256, None };

// The name of the checksum file beside the run of `stem` (".sfv", ".sha256"; "" for None).
std::string ChecksumFileName(const std::string& stem, ChecksumFile kind);

// What a split may do besides cutting into parts beside the source.
struct SplitOptions {
  ChecksumFile checksum = ChecksumFile::Sfv;
  // Where the parts go: their names are this followed by "._" and the number (the source's
  // own path when empty).
  std::string partsStem;
  // This many parts at the least (the number the user chose; more where the size needs them).
  // It also sets the progress step of each part, 100 div parts.
  int64_t parts = 1;
  // Told the name of each file written, once it is complete.
  std::function<void(const std::string&)> created;
  // The umask the files get, where not the process's own (-1): that of another start.
  int umask = -1;
  // Parts named NAME.001, NAME.002, … (three digits, more only from the thousandth on), as
  // 7-Zip names volumes and other splitters their parts, instead of NAME._1, NAME._2, …
  bool numbered = false;
  // The recovery slices of the PAR 2.0 set written over the run (NAME.par2,
  // NAME.vol00+01.par2, …), each part one input slice: any as many parts of the run are
  // rebuilt from it. 0: none.
  int recovery = 0;
  // Where not 0, the recovery slices are this share of the parts, in percent, instead.
  int recoveryPercent = 0;
};

// How much of a part is copied between two calls of PartProgress: a tenth of a second or
// less at the speed of a slow disk, and few enough calls to cost nothing on a fast one.
constexpr int64_t kPartChunk = int64_t{8} << 20;

// Cuts source into the parts source._1 .. source._N of splitSize bytes each, N being
// options.parts, or as many more as the source needs. Until it has finished, the marker
// below stands beside the parts, so that a merge refuses a run that a signal, a full disk
// or a failure cut short. Stopped by the host, it removes the parts it wrote. Parts
// of an earlier run above the last one are removed afterwards. With a checksum, the SHA-256
// of every part and of the source go to source.sha256, as sha256sum writes them; by default
// the CRC-32 of every part goes to source.sfv. What an earlier split of the source left
// beside the parts (its parts above the new last one, its checksum file, its recovery
// parts) is removed where the files themselves show it to be that, and nothing else: a file
// of the user's there that a merge of the new run would read or join refuses the split
// before anything is written. The arguments are copies: whatever runs between two parts
// cannot change them. Gives the number of parts written.
int64_t SplitFile(SplitMergeHost& host, std::string source, int64_t splitSize,
                  SplitOptions options = {});

// The file a split keeps beside its parts while it writes them (STEM._incomplete, or STEM._~
// where the folder's file system allows no name that long): a merge refuses the run while
// either is there, naming the cause it holds.
std::string UnfinishedSplitMarker(const std::string& stem);

// Fails (SplitUnfinished, with the cause the marker holds) where the marker of an unfinished
// split stands beside the run of firstPart; only a marker of the parts' owner counts.
void CheckSplitFinished(const std::string& firstPart, const struct stat& firstEntry);

// Joins firstPart and the parts that follow it, for as long as the next one exists, into
// output. The run is checked before anything is written (no gap before a part of the same
// name, sizes that a split writes), and against the checksum file beside it when there is
// one (NAME.sha256 for NAME._1) while it is copied. The joined file replaces output only
// once it is complete and checked. Stopped by the host, it
// leaves output as it was.
struct MergeOptions {
  // Told the name of the joined file, once it is in place.
  std::function<void(const std::string&)> created = {};
  // The umask the joined file gets, where not the process's own (-1): that of another start.
  int umask = -1;
  // Written under a hidden name even where the file system has unnamed files.
  bool hiddenName = false;
  // Told what the user should know of a merge that went well: each part rebuilt from the
  // recovery parts, and each recovery part passed over.
  std::function<void(const std::string&)> told = {};
};
// With a PAR 2.0 set beside the run (of the same parts, whichever tool made it), every part
// is first checked against it, and parts missing, cut short or changed, up to as many as
// the set repairs, are rebuilt straight into the joined file while it is written (never
// over the user's parts); with more, nothing is written and the failure names them. Gives
// the number of parts rebuilt.
int64_t MergeFiles(SplitMergeHost& host, std::string firstPart, std::string output,
                   const MergeOptions& options = {});

// Rebuilds in place, from the PAR 2.0 set beside it, every part of the run of firstPart
// that is missing, cut short or changed: each is written under a temporary name and put in
// place of the damaged one by a rename. Told each part rebuilt, or that all are whole;
// `created` is told each name written.
void RepairRun(SplitMergeHost& host, const std::string& firstPart,
               const std::function<void(const std::string&)>& told, int umask = -1,
               const std::function<void(const std::string&)>& created = {});

}  // namespace quarvel
