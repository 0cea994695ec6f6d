// SPDX-License-Identifier: MIT
// Scripts for a recipient with no tool of ours: NAME.join.sh (any POSIX shell) and
// NAME.join.cmd (Windows), written beside a finished run, that join its parts in order and
// check the result with whatever the system has (sha256sum, shasum or cksum; certutil).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/splitmerge.h"

namespace quarvel {

// The POSIX cksum of bytes: the CRC of the polynomial 0x04C11DB7 over them and over their
// length, as `cksum` prints it before the size.
class PosixCksum {
 public:
  void Update(const void* data, size_t size);
  uint32_t Final() const;
  int64_t size() const { return size_; }

 private:
  uint32_t crc_ = 0;
  int64_t size_ = 0;
};

// The scripts' names beside the run of `stem`.
std::string ShellJoinScriptName(const std::string& stem);
std::string WindowsJoinScriptName(const std::string& stem);

// What the scripts say, for a run of `count` parts of `stem`, named NAME._k or (numbered)
// NAME.001 …, that joins into bytes of this SHA-256 (hex) and POSIX cksum.
std::string ShellJoinScript(const std::string& stem, int64_t count, bool numbered,
                            const std::string& sha256, uint32_t cksum, int64_t size);
std::string WindowsJoinScript(const std::string& stem, int64_t count, bool numbered,
                              const std::string& sha256);

// Fails (NoWindowsName) where the Windows script could not name the run's files: a name
// with a character Windows refuses (" < > | * ? : \ or a control character), or one ending
// in a blank or a dot. Called before the split, so that nothing is written for it.
void CheckJoinScriptNames(const std::string& stem);

// Reads the `count` parts of the finished run of `stem` in order, as a recipient's join
// would, and writes both scripts beside them (the shell one executable); gives their paths.
// Stopped by the host between chunks, it writes neither.
std::vector<std::string> WriteJoinScripts(SplitMergeHost& host, const std::string& stem,
                                          int64_t count, bool numbered, int umask = -1);

}  // namespace quarvel
