// SPDX-License-Identifier: MIT
#include "instance/singleinstance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/translate.h"
#include "form/messages.h"
#include "settings/userfolders.h"

namespace quarvel {
namespace {

// Far more than the largest request a start of ours sends (a command line's worth).
// The longest message a running copy sends back.
constexpr size_t kMaxMessageBytes = 65536;
// How long a copy keeps a connection whose start has not sent its request whole.
constexpr int kRequestWaitMilliseconds = 2000;
// How long a later start keeps trying to reach a running copy that does not answer
// (100 ms apart) before it gives up.
constexpr int kHandOverAttempts = 100;

// A folder of this user's own that nobody else can write into.
bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 0077) == 0;
}

// A folder of the guard's at `folder`, made or made private where it is this user's; false
// where it is not this user's to use.
bool MakeGuardFolder(const std::string& folder) {
  MakePrivateFolders(folder);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return false;
  }
  // The user's own, left open (made by hand, or by another program): others could read
  // or replace the lock and the socket.
  return (st.st_mode & 0077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

// The session's runtime folder where there is one; otherwise a folder under this user's
// own cache, which no other user can create first (a shared /tmp would let anyone block
// every start by making the folder before us). A cache folder that is not the user's is
// passed over for the one under the home the system records for the user.
std::string RuntimeFolder() {
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && IsPrivateFolder(runtime)) return runtime;
  // A cache under no home at all ("/.cache", where nothing names the user's home) is
  // nobody's, and is not made.
  std::vector<std::string> tried;
  const std::string cache = UserFolder("XDG_CACHE_HOME", ".cache");
  if (cache != "/.cache") {
    if (MakeGuardFolder(cache + "/quarvel")) return cache + "/quarvel";
    tried.push_back(cache + "/quarvel");
  }
  const passwd* entry = ::getpwuid(::getuid());
  const std::string home = entry && entry->pw_dir ? entry->pw_dir : "";
  if (!home.empty() && home != "/") {
    const std::string own = home + "/.cache/quarvel";
    if (std::find(tried.begin(), tried.end(), own) == tried.end() && MakeGuardFolder(own)) {
      return own;
    }
    tried.push_back(own);
  }
  return tried.empty() ? "" : tried.front();  // the start fails there, saying so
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

// How many later starts may hold a connection at once: a quarter of the descriptors the
// process may open, the rest being its own (a split's files, the window's, the hasher's).
int ConnectionLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  return static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur / 4, 4, 256));
}

}  // namespace

std::string InstanceIdentifier(const std::string& executable, const std::string& identifier) {
  const std::string name = FileNameOf(executable);
  return "tuniqueinstance_" + (!identifier.empty() ? identifier : name.empty() ? "quarvel" : name);
}

struct SingleInstanceGuard::Wake {
  Wake() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  void Signal() const {
    const uint64_t one = 1;
    if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) return;  // already signalled
  }
  void Drain() const {
    uint64_t count;
    if (fd >= 0 && ::read(fd, &count, sizeof count) < 0) return;  // nothing to drain
  }
  const int fd;
};

SingleInstanceGuard::SingleInstanceGuard(std::string identifier)
    : identifier_(std::move(identifier)),
      folder_(RuntimeFolder()),
      limit_(ConnectionLimit()),
      answered_(std::make_shared<Wake>()) {
  const std::string name = identifier_ + "@" + DesktopName();
  // A file name has at most 255 bytes, and a program name may take nearly all of them; a
  // socket's path has room for 107 bytes only, so its name is short whatever the program
  // is called.
  lockPath_ = folder_ + "/" + (name.size() <= 200 ? name : ShortName(name)) + ".lock";
  socketPath_ = folder_ + "/" + ShortName(name) + ".socket";
}

SingleInstanceGuard::~SingleInstanceGuard() {
  // What the starts have not read yet of their answers, given a few seconds to go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const std::shared_ptr<Connection>& connection : open_) {
    Flush(*connection);
    while (!connection->out.empty() && !connection->gone &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd writable{connection->fd, POLLOUT, 0};
      if (::poll(&writable, 1, 100) < 0 && errno != EINTR) break;
      Flush(*connection);
    }
  }
  // The socket is ours while the lock is: no later copy can have made another one yet.
  if (server_ >= 0) {
    ::close(server_);
    ::unlink(socketPath_.c_str());
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstanceGuard::Claim() { return TakeLock(false); }

bool SingleInstanceGuard::TakeLock(bool wait) {
  // The reason names the folder: one that cannot be used (no home, a read-only one) is the
  // user's to mend.
  const auto failed = [this](const std::string& why) {
    return Failure(Fill(Tr("Failed to create message window {0}"), {identifier_}), why);
  };
  if (folder_.empty()) {
    throw failed(
        Tr("no folder of this user's is at hand for it: neither XDG_RUNTIME_DIR, "
           "XDG_CACHE_HOME nor a home folder names one"));
  }
  // Nothing another user could have made may decide or answer for this user's endpoint.
  if (!IsPrivateFolder(folder_)) {
    throw failed(Fill(Tr("the folder {q0} is missing, cannot be made, or is not this user's alone"),
                      {folder_}));
  }
  const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int openError = errno;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    if (fd >= 0) ::close(fd);
    throw failed(
        Fill(Tr("the lock file {q0} cannot be used: {1}"),
             {lockPath_, fd < 0 ? std::strerror(openError) : Tr("it is no file of this user's")}));
  }
  int rc;
  do rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    throw failed(
        Fill(Tr("the lock file {q0} cannot be locked: {1}"), {lockPath_, std::strerror(error)}));
  }
  lockFd_ = fd;

  Listen();
  return true;
}

std::optional<sockaddr_un> SingleInstanceGuard::SocketAddress() const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  return address;
}

void SingleInstanceGuard::Listen() {
  // The lock decides; the socket is only the endpoint others may talk to, so a socket file
  // left by a copy that was killed is simply replaced, and a copy whose socket cannot
  // listen (a runtime folder with too long a path) runs without one.
  const std::optional<sockaddr_un> address = SocketAddress();
  if (!address) return;
  ::unlink(socketPath_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // Only this user may connect, whatever the folder allows.
  const mode_t mask = ::umask(0077);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
  ::umask(mask);
  if (!bound || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  server_ = fd;
}

SocketWatch SingleInstanceGuard::Watched() const {
  SocketWatch watch;
  if (server_ < 0) return watch;
  if (TakesMore()) watch.sockets.push_back({server_, false});
  if (answered_->fd >= 0) watch.sockets.push_back({answered_->fd, false});
  for (const Pending& start : pending_) watch.sockets.push_back({start.socket->fd, false});
  for (const std::shared_ptr<Connection>& connection : open_) {
    if (!connection->out.empty() && !connection->gone) {
      watch.sockets.push_back({connection->fd, true});
    }
  }
  if (!pending_.empty()) {
    auto first = pending_.front().deadline;
    for (const Pending& start : pending_) first = std::min(first, start.deadline);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
    watch.wakeAfterMs = std::max<int64_t>(0, left.count() + 1);
  }
  return watch;
}

void SingleInstanceGuard::ServeRequests() {
  if (server_ < 0) return;
  answered_->Drain();
  while (TakesMore()) {
    const int connection = ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // nobody else waits (EAGAIN), or nothing more can be taken now
    }
    Accept(connection);
  }
  // What each start has sent so far, taken without waiting for more: a start that says
  // nothing, or says it slowly, holds up neither the window nor the others.
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::shared_ptr<Connection>, Request>> ready;
  for (auto it = pending_.begin(); it != pending_.end();) {
    bool dropped = false;
    for (;;) {
      char buffer[65536];
      const ssize_t n = ::recv(it->socket->fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        it->bytes.append(buffer, static_cast<size_t>(n));
        if (it->bytes.size() <= kMaxRequestBytes) continue;
      }
      if (n < 0 && errno == EINTR) continue;
      dropped = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      break;
    }
    // One request per connection, sent at once by the start; whatever comes after it, or
    // instead of it, is noise.
    std::optional<std::pair<Request, size_t>> request;
    try {
      request = DecodeRequest(it->bytes);
    } catch (const std::invalid_argument&) {
      dropped = true;
    }
    if (request && !dropped) {
      ready.emplace_back(it->socket, std::move(request->first));
      it = pending_.erase(it);
    } else if (dropped || now > it->deadline) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [connection, request] : ready) {
    // Named anew: a structured binding cannot be captured by every compiler this builds with.
    const std::shared_ptr<Connection> socket = connection;
    // The answer: what the request tells and reports as it runs, then the status ("S" and
    // one byte), in the order they were said, however slowly the start reads them.
    const auto reply = [socket, answered = answered_](int status) {
      Send(*socket, std::string{'S', static_cast<char>(status)});
      answered->Signal();
    };
    const auto tell = [socket](const std::string& text) { Send(*socket, Frame('M', text)); };
    // A start that was interrupted (Ctrl+C) has closed its end: nobody wants it any more.
    const auto waiting = [socket] {
      pollfd end{socket->fd, POLLRDHUP, 0};
      return ::poll(&end, 1, 0) == 0 || (end.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
    };
    if (OnRequest) {
      OnRequest(std::move(request), reply, waiting, tell, std::make_shared<RemoteReport>(socket));
    } else {
      reply(kRequestNotTaken);
    }
  }
  // Connections whose request is done go once the start has had every byte of the answer,
  // or has gone.
  for (auto it = open_.begin(); it != open_.end();) {
    Flush(**it);
    if (it->use_count() == 1 && ((*it)->out.empty() || (*it)->gone)) {
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
}

void SingleInstanceGuard::Accept(int connection) {
  auto socket = std::make_shared<Connection>(connection);
  // The folder and the socket are private already; the peer is checked all the same, so
  // that only this user's own starts can ask for anything.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.uid != ::getuid()) {
    return;
  }
  open_.push_back(socket);
  pending_.push_back(
      {std::move(socket),
       {},
       std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMilliseconds)});
}

SingleInstanceGuard::Connection::~Connection() { ::close(fd); }

void SingleInstanceGuard::Flush(Connection& connection) {
  while (!connection.out.empty() && !connection.gone) {
    const ssize_t n = ::send(connection.fd, connection.out.data(), connection.out.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      connection.out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      connection.gone = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      return;
    }
  }
}

void SingleInstanceGuard::Send(Connection& connection, const std::string& frame) {
  connection.out += frame;
  Flush(connection);
  // A start that reads more slowly than its request says things holds the request back
  // rather than have its messages pile up; one that has stopped reading altogether (a
  // stopped process) holds it two seconds in all, after which what it is sent waits here.
  while (connection.out.size() > kMaxUnread && !connection.gone && connection.stalledMs < 2000) {
    pollfd writable{connection.fd, POLLOUT, 0};
    if (::poll(&writable, 1, 20) < 0 && errno != EINTR) break;
    const size_t before = connection.out.size();
    Flush(connection);
    connection.stalledMs = connection.out.size() < before ? 0 : connection.stalledMs + 20;
  }
}

std::string SingleInstanceGuard::Frame(char tag, const std::string& text) {
  std::string frame(1, tag);
  const auto size = static_cast<uint32_t>(std::min<size_t>(text.size(), kMaxMessageBytes));
  for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>((size >> shift) & 0xff);
  frame.append(text, 0, size);
  return frame;
}

void SingleInstanceGuard::RemoteReport::Starts(const std::string& file) {
  Send(*connection_, Frame('F', file));
}
void SingleInstanceGuard::RemoteReport::Created(const std::string& file) {
  Send(*connection_, Frame('C', file));
}
void SingleInstanceGuard::RemoteReport::BytesDone(int64_t done, int64_t total) {
  std::string frame = "B";
  for (int64_t value : {done, total}) {
    for (int shift = 0; shift < 64; shift += 8) {
      frame += static_cast<char>((static_cast<uint64_t>(value) >> shift) & 0xff);
    }
  }
  Send(*connection_, frame);
}
void SingleInstanceGuard::RemoteReport::Ends(bool done) {
  Send(*connection_, std::string{'E', static_cast<char>(done ? 1 : 0)});
}

namespace {

// Reads `size` bytes whole; false when the connection ends first.
bool ReadWhole(int fd, char* into, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::read(fd, into + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int SingleInstanceGuard::ReadAnswer(int fd, OperationReport* report) {
  // The running copy's messages for this start, printed here where its user looks, and the
  // progress of its files, shown here as for a request of its own; then the status. -1 when
  // the answer breaks off.
  for (;;) {
    char tag = 0;
    if (!ReadWhole(fd, &tag, 1)) return -1;
    if (tag == 'S' || tag == 'E') {
      char value = 0;
      if (!ReadWhole(fd, &value, 1)) return -1;
      if (tag == 'S') return static_cast<unsigned char>(value);
      if (report) report->Ends(value != 0);
      continue;
    }
    if (tag == 'B') {
      unsigned char bytes[16];
      if (!ReadWhole(fd, reinterpret_cast<char*>(bytes), sizeof bytes)) return -1;
      int64_t values[2] = {0, 0};
      for (int v = 0; v < 2; ++v) {
        uint64_t value = 0;
        for (int k = 7; k >= 0; --k) value = value << 8 | bytes[v * 8 + k];
        values[v] = static_cast<int64_t>(value);
      }
      if (report) report->BytesDone(values[0], values[1]);
      continue;
    }
    unsigned char size[4];
    if ((tag != 'M' && tag != 'F' && tag != 'C') ||
        !ReadWhole(fd, reinterpret_cast<char*>(size), sizeof size)) {
      return -1;
    }
    const uint32_t length = size[0] | size[1] << 8 | size[2] << 16 | uint32_t{size[3]} << 24;
    if (length > kMaxMessageBytes) return -1;
    std::string text(length, '\0');
    if (!ReadWhole(fd, text.data(), length)) return -1;
    if (tag == 'M') {
      std::fprintf(stderr, "quarvel: %s\n", TerminalSafe(text).c_str());
    } else if (report && tag == 'F') {
      report->Starts(text);
    } else if (report) {
      report->Created(text);
    }
  }
}

std::optional<int> SingleInstanceGuard::HandOver(Request& request, OperationReport* report) {
  // The running copy stands in another folder: only an absolute path means there what it
  // means here, and only one the protocol can carry. Any other is refused here, alone.
  int refused = kStatusDone;
  // Where the output goes is part of every file's request: one that the running copy would
  // read in its own folder refuses them all.
  if (!request.output.empty() && request.output[0] != '/') {
    std::fprintf(stderr, "quarvel: Unable to create file %s: the current folder cannot be named.\n",
                 TerminalSafe(QuotedPath(request.output)).c_str());
    return kStatusFailed;
  }
  std::vector<std::string> files;
  for (std::string& file : request.files) {
    const char* why = file.empty() || file[0] != '/' ? "the current folder cannot be named"
                      : file.size() > kMaxPathBytes  ? "the path is too long to hand over"
                                                     : nullptr;
    if (why) {
      std::fprintf(stderr, "quarvel: Unable to open file %s: %s.\n",
                   TerminalSafe(QuotedPath(file)).c_str(), why);
      refused = kStatusFailed;
    } else {
      files.push_back(std::move(file));
    }
  }
  const bool hadFiles = !request.files.empty();
  if (hadFiles && files.empty()) return refused;
  // A request too large for one message goes in several, one after the other.
  const std::vector<std::vector<std::string>> messages =
      hadFiles ? InMessages(files) : std::vector<std::vector<std::string>>{{}};
  int status = refused;
  // The files it asks for are made as this start would make them.
  request.umask = static_cast<int>(CurrentUmask());
  for (size_t m = 0; m < messages.size(); ++m) {
    Request part = request;
    part.files = messages[m];
    const std::optional<int> answer = HandOverWhole(part, report);
    if (!answer) {
      // This copy runs after all: what was not handed over yet.
      request.files.clear();
      for (size_t rest = m; rest < messages.size(); ++rest) {
        request.files.insert(request.files.end(), messages[rest].begin(), messages[rest].end());
      }
      return std::nullopt;
    }
    if (*answer != kStatusDone) status = *answer;
  }
  return status;
}

std::optional<int> SingleInstanceGuard::HandOverWhole(const Request& request,
                                                      OperationReport* report) {
  const std::string frame = EncodeRequest(request);
  const std::optional<sockaddr_un> address = SocketAddress();
  for (int attempt = 0; attempt < kHandOverAttempts; ++attempt) {
    int answer = -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ucred peer{};
    socklen_t size = sizeof peer;
    // Only a copy of this user's may be handed the files.
    if (fd >= 0 && address &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid() &&
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(frame.size())) {
      answer = ReadAnswer(fd, report);
    }
    if (fd >= 0) ::close(fd);
    if (answer == kRequestNotTaken) {
      // The running copy wants this start to run on its own once it has ended.
      TakeLock(true);
      return std::nullopt;
    }
    if (answer >= 0) return answer;
    // No answer: the running copy ended meanwhile (then the claim is free) or is only
    // starting to listen.
    if (Claim()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "quarvel: could not hand the files to the running copy of %s\n",
               identifier_.c_str());
  return kStatusFailed;
}

}  // namespace quarvel
