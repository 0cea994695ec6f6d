// Only one copy of the program runs for one executable file name on one desktop of one
// user. The first copy holds an exclusive lock that the system releases when the process
// ends in any way, so no stale claim outlives it; beside the lock it listens on a local
// socket that accepts anything and discards it.
#pragma once

#include <QObject>
#include <memory>
#include <string>

class QLocalServer;

namespace quarvel {

class SingleInstanceGuard : public QObject {
  Q_OBJECT
 public:
  // identifier: "tuniqueinstance_" and the executable's file name.
  explicit SingleInstanceGuard(std::string identifier);
  ~SingleInstanceGuard() override;

  // True when this copy is the first and now holds the endpoint; false when another copy
  // holds it. Fails with "Failed to create message window %s" when the endpoint cannot be
  // made.
  bool Claim();

  // The lock's path without its ".lock", and the socket's path (for tests).
  std::string EndpointPath() const;
  std::string SocketPath() const;

 private:
  std::string identifier_;
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
};

// "tuniqueinstance_" followed by the setting `identifier`, or by the file name of the
// executable at path when the setting is empty (as it is in this program).
std::string InstanceIdentifier(const std::string& executable, const std::string& identifier = "");

}  // namespace quarvel
