#include "singleinstance.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstdint>
#include <cstdio>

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

// Creates the folder (and those above it) for this user alone, where missing.
void MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(path.c_str(), 0700);
}

std::string HomeFolder() {
  const char* home = ::getenv("HOME");
  if (home && *home == '/') return home;
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// The session's runtime folder where there is one; otherwise a folder under this user's
// own cache, which no other user can create first (a shared /tmp would let anyone block
// every start by making the folder before us).
std::string RuntimeFolder() {
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && IsPrivateFolder(runtime)) return runtime;
  const char* cache = ::getenv("XDG_CACHE_HOME");
  const std::string folder =
      (cache && *cache == '/' ? std::string(cache) : HomeFolder() + "/.cache") + "/quarvel";
  MakeFolders(folder);
  return folder;
}

// One X server is one desktop however its name is spelt: ":0", ":0.0" and "unix:0" all
// reach the same one, while "localhost:10" (an ssh forwarding) is another.
std::string DisplayName(std::string display) {
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return display;
  const size_t dot = display.find('.', colon);
  if (dot != std::string::npos) display.erase(dot);
  if (display.compare(0, colon, "unix") == 0) display.erase(0, colon);
  return display;
}

// Copies on another display of the same user are another desktop.
std::string DesktopName() {
  std::string name = "nodisplay";
  if (const char* wayland = ::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
    name = wayland;
  } else if (const char* x = ::getenv("DISPLAY"); x && *x) {
    name = DisplayName(x);
  }
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

// A short, fixed-length name for a text of any length (64-bit FNV-1a, in hex).
std::string ShortName(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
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
  const std::string name = identifier_ + "@" + DesktopName();
  // A file name has at most 255 bytes, and a program name may take nearly all of them.
  return RuntimeFolder() + "/" + (name.size() <= 200 ? name : ShortName(name));
}

std::string SingleInstanceGuard::SocketPath() const {
  // A socket's path has room for 107 bytes only, so its name is short whatever the
  // program is called.
  return RuntimeFolder() + "/" + ShortName(identifier_ + "@" + DesktopName()) + ".socket";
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
  // left by a copy that was killed is simply replaced, and a copy whose socket cannot
  // listen (a runtime folder with too long a path) runs without one.
  const QString socketPath = QFile::decodeName(QByteArray::fromStdString(SocketPath()));
  QLocalServer::removeServer(socketPath);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath)) {
    delete server_;
    server_ = nullptr;
    return true;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::readyRead, socket, [socket] { socket->readAll(); });
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  return true;
}

}  // namespace quarvel
