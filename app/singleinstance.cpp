#include "singleinstance.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>

#include "failure.h"
#include "naming.h"

namespace quarvel {
namespace {

// A folder of this user's own that nobody else can write into.
bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 0077) == 0;
}

std::string RuntimeFolder() {
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && IsPrivateFolder(runtime)) return runtime;
  const std::string fallback = "/tmp/quarvel-" + std::to_string(::getuid());
  ::mkdir(fallback.c_str(), 0700);
  return fallback;
}

// Copies on another display of the same user are another desktop.
std::string DesktopName() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = ::getenv(name);
    if (value && *value) {
      std::string display = value;
      for (char& c : display) {
        if (c == '/') c = '_';
      }
      return display;
    }
  }
  return "nodisplay";
}

}  // namespace

std::string InstanceIdentifier(const std::string& executable, const std::string& identifier) {
  return "tuniqueinstance_" + (identifier.empty() ? FileNameOf(executable) : identifier);
}

SingleInstanceGuard::SingleInstanceGuard(std::string identifier)
    : identifier_(std::move(identifier)) {}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (server_) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::string SingleInstanceGuard::EndpointPath() const {
  return RuntimeFolder() + "/" + identifier_ + "@" + DesktopName();
}

bool SingleInstanceGuard::Claim() {
  const auto failed = [this] { return Failure("Failed to create message window " + identifier_); };
  // Nothing another user could have made may decide or answer for this user's endpoint.
  if (!IsPrivateFolder(RuntimeFolder())) throw failed();
  const std::string base = EndpointPath();
  const std::string lockPath = base + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    if (fd >= 0) ::close(fd);
    throw failed();
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    throw failed();
  }
  lockFd_ = fd;

  // The lock decides; the socket is only the endpoint others may talk to, so a socket file
  // left by a copy that was killed is simply replaced.
  const QString socketPath = QFile::decodeName(QByteArray::fromStdString(base + ".socket"));
  QLocalServer::removeServer(socketPath);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath)) throw failed();
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::readyRead, socket, [socket] { socket->readAll(); });
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  return true;
}

}  // namespace quarvel
