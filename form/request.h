// SPDX-License-Identifier: MIT
// What a start of the program asks for: the command line's operation and files, run by the
// model in this copy or handed over to a running one.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/splitmerge.h"

namespace quarvel {

enum class RequestedOperation : uint8_t {
  Default = 0,  // the stored default operation, on the first file only
  Split = 1,
  Merge = 2,
  Repair = 3,  // rebuild a run's damaged parts in place, from its PAR2 set
  Check = 4,   // read a run and check it against what it carries, writing nothing
};

// The most parts a split may be asked for, on the command line or in a handed-over request:
// a count of 32 bits, as the window's. A folder holds no such run of files in practice, and
// near 2^63 the numbers of the run's names would overflow.
constexpr int64_t kMostPartsAsked = INT32_MAX;

struct Request {
  RequestedOperation operation = RequestedOperation::Default;
  std::vector<std::string> files;             // absolute paths, as the file system's bytes
  ChecksumFile checksum = ChecksumFile::Sfv;  // the checksum file a split writes
  bool ask = false;                           // a merge asks before it replaces an existing file
  int64_t splitSize = 0;        // bytes per part (-b); 0: the stored default split size
  int64_t parts = 0;            // the number of parts (-n); 0: none asked
  std::string output = {};      // a split's folder, a merge's path or folder (-o)
  int verbosity = 0;            // -1 failures only (-q), 1 each file written (-v)
  int umask = -1;               // of a start that handed it over: what its files get
  bool numbered = false;        // a split names its parts NAME.001, NAME.002, ...
  int recovery = 0;             // a split writes a PAR2 set of this many recovery slices
  int recoveryPercent = 0;      // or of this share of its parts, in percent
  bool joinScripts = false;     // a split writes NAME.join.sh and NAME.join.cmd beside its parts
  std::string streamName = {};  // a split of standard input ("-"): its parts' name (--name)

  bool operator==(const Request&) const = default;
};

// What an event loop watches to serve the requests handed over, rather than look now and
// then: each socket to read or to write, and how long until it is to look anyway (-1:
// only when a socket is ready).
struct SocketWatch {
  struct Socket {
    int fd;
    bool write;
    bool operator==(const Socket&) const = default;
  };
  std::vector<Socket> sockets;
  int64_t wakeAfterMs = -1;
};

// The running copy's answer: the exit status the request would have given on its own, or
// this code when it did not take the request and the requester should run it itself once
// the running copy has ended.
constexpr uint8_t kRequestNotTaken = 255;

}  // namespace quarvel
