// SPDX-License-Identifier: MIT
// Only one copy of the program runs for one executable file name on one desktop of one
// user. The first copy holds an exclusive lock that the system releases when the process
// ends in any way, so no stale claim outlives it; beside the lock it listens on a local
// socket on which later starts of the same user hand over their files. Anything else
// sent there is read and discarded.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "form/formmodel.h"
#include "instance/protocol.h"

namespace quarvel {

class SingleInstanceGuard {
 public:
  // identifier: as InstanceIdentifier gives it.
  explicit SingleInstanceGuard(std::string identifier);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // True when this copy is the first and now holds the endpoint; false when another copy
  // holds it. Fails with "Failed to create message window %s" when the endpoint cannot be
  // made.
  bool Claim();

  // Called with each request a later start hands over, the way to answer it, and whether
  // the start still waits for the answer (it may have been interrupted meanwhile).
  // The last takes the request's messages, which go back to the start and are printed there.
  // The last but one takes the request's messages, the last its files' progress and the
  // files written, which the start shows as for a request of its own.
  std::function<void(Request, std::function<void(int)>, std::function<bool()>,
                     std::function<void(const std::string&)>, std::shared_ptr<OperationReport>)>
      OnRequest;

  // Takes every start that waits on the socket and what each has sent so far, without
  // blocking, and hands each whole request to OnRequest. A start must send its request at
  // once: one that has not sent it whole within two seconds is dropped. Called whenever a
  // socket of Watched is ready or its time has come, and between the parts of an operation.
  void ServeRequests();
  // What ServeRequests waits for next, so that an event loop sleeps until then: the
  // listening socket while more starts are taken, each start still sending its request,
  // each answer still to be sent, a wake-up once a request is answered, and the time the
  // first start still sending is dropped.
  SocketWatch Watched() const;

  // From a later start: gives the request to the running copy and waits for its answer,
  // the exit status to end with. Nothing when this copy holds the claim after all (the
  // running copy ended, or asked this one to run on its own) and is to run the request
  // itself. When the running copy cannot be reached it says so on standard error and
  // gives 217. A file whose path is not absolute (the current folder could not be named)
  // or too long for the protocol is refused here with a line on standard error, and left
  // out of the request; the others are handed over.
  // Its files' progress and the files written go to `report`, where given.
  std::optional<int> HandOver(Request& request, OperationReport* report = nullptr);

 private:
  bool TakeLock(bool wait);
  // Whether ServeRequests takes another start now. The connections held (a start whose
  // request waits or runs holds one) are bounded by the descriptors the process may open:
  // the starts beyond wait in the socket's queue, and the running copy keeps enough for its
  // own files.
  bool TakesMore() const { return static_cast<int>(open_.size()) < limit_; }

  // One start's connection: what is still to be sent to it goes when it reads.
  struct Connection {
    explicit Connection(int descriptor) : fd(descriptor) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd;
    std::string out;
    bool gone = false;  // the start has closed its end
    int stalledMs = 0;  // how long sending to it has waited without it reading
  };
  // What a request handed over reports, sent to its start.
  class RemoteReport : public OperationReport {
   public:
    explicit RemoteReport(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}
    void Starts(const std::string& file) override;
    void Created(const std::string& file) override;
    void BytesDone(int64_t done, int64_t total) override;
    void Ends(bool done) override;

   private:
    std::shared_ptr<Connection> connection_;
  };
  // Unread bytes past which a start's request waits for it to read, a moment at a time.
  static constexpr size_t kMaxUnread = size_t{1} << 20;
  static void Flush(Connection& connection);
  static void Send(Connection& connection, const std::string& frame);
  static std::string Frame(char tag, const std::string& text);

  std::optional<int> HandOverWhole(const Request& request, OperationReport* report);
  static int ReadAnswer(int fd, OperationReport* report);
  // The socket's address; nothing when its path is too long for one.
  std::optional<sockaddr_un> SocketAddress() const;
  void Listen();
  void Accept(int connection);

  std::string identifier_;
  std::string folder_;  // where the lock and the socket live, this user's alone
  std::string lockPath_;
  std::string socketPath_;
  int lockFd_ = -1;
  int server_ = -1;
  struct Pending {
    std::shared_ptr<Connection> socket;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Pending> pending_;
  // Every start's connection, until its answer has gone: a request holds its own as well.
  std::vector<std::shared_ptr<Connection>> open_;
  int limit_;
  // Readable once a request is answered: its answer may wait to be sent, and its connection
  // to be let go. Shared with the answers, which may outlive the guard.
  struct Wake;
  std::shared_ptr<Wake> answered_;
};

// "tuniqueinstance_" followed by the setting `identifier`, or by the file name of the
// executable at path when the setting is empty (as it is in this program). The name stays as
// the first versions had it: a copy started from an older install still finds the running one.
std::string InstanceIdentifier(const std::string& executable, const std::string& identifier = "");

}  // namespace quarvel
