// SPDX-License-Identifier: MIT
#include "window/desktopbus.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QAccessible>
#include <QDBusConnection>
#include <QGuiApplication>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

namespace quarvel {
namespace {

using Clock = std::chrono::steady_clock;

// Ample for a bus under load: a healthy one answers within a millisecond.
constexpr std::chrono::milliseconds kAnswerWithin{1000};

// What a hidden bus's variable holds meanwhile: an address libdbus fails to reach at once.
constexpr char kNoBus[] = "unix:path=/dev/null/no-bus";

enum class Answer {
  Answers,      // it authenticated us and answered Hello
  Unreachable,  // nothing took the connection, or it was closed: libdbus fails at once too
  Silent,       // it took the connection and did not answer in time
  Unknown,      // a kind of address not tried here (autolaunch:, tcp:): left to libdbus
};

std::string Variable(const char* name) {
  const char* value = ::getenv(name);
  return value ? value : "";
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<int64_t>(left, 0));
}

// Waits for the socket to be ready for `events`; false once the deadline has passed.
bool Ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd watched{fd, events, 0};
    const int n = ::poll(&watched, 1, MillisecondsLeft(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

enum class Io { Done, Closed, Late };

Io Send(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // A peer gone meanwhile is an answer, not a signal that ends the program.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      if (!Ready(fd, POLLOUT, deadline)) return Io::Late;
    } else if (n >= 0 || errno != EINTR) {
      return Io::Closed;
    }
  }
  return Io::Done;
}

// Reads until what came holds `until`, or, where that is empty, `size` bytes.
Io Receive(int fd, std::string& into, std::string_view until, Clock::time_point deadline,
           size_t size = 0) {
  // A peer that talks on without saying it is an answer too.
  constexpr size_t kEnough = 4096;
  while (until.empty() ? into.size() < size : into.find(until) == std::string::npos) {
    if (!until.empty() && into.size() >= kEnough) return Io::Done;
    if (!Ready(fd, POLLIN, deadline)) return Io::Late;
    char bytes[4096];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n > 0) {
      into.append(bytes, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return Io::Closed;
    }
  }
  return Io::Done;
}

// A method call to the bus's own service, little-endian; `toLauncher` asks the accessibility
// bus's launcher for its address instead, only if it is running (as Qt's bridge starts none).
std::string CallMessage(uint32_t serial, bool toLauncher) {
  constexpr char kNoAutoStart = 2;
  std::string message{'l', 1, toLauncher ? kNoAutoStart : '\0', 1};  // byte order, a call, v1
  const auto append32 = [&message](uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      message.push_back(static_cast<char>(value >> shift));
  };
  append32(0);  // no body
  append32(serial);
  append32(0);  // the header fields' length, set below
  struct Field {
    char code;
    char type;
    std::string_view value;
  };
  const std::string_view service = toLauncher ? "org.a11y.Bus" : "org.freedesktop.DBus";
  for (const Field& field :
       {Field{1, 'o', toLauncher ? "/org/a11y/bus" : "/org/freedesktop/DBus"},
        Field{2, 's', service}, Field{3, 's', toLauncher ? "GetAddress" : "Hello"},
        Field{6, 's', service}}) {
    message.resize((message.size() + 7) / 8 * 8, '\0');
    message += {field.code, 1, field.type, '\0'};
    append32(static_cast<uint32_t>(field.value.size()));
    message += field.value;
    message.push_back('\0');
  }
  const auto fields = static_cast<uint32_t>(message.size() - 16);
  for (int i = 0; i < 4; ++i) message[12 + i] = static_cast<char>(fields >> (8 * i));
  message.resize((message.size() + 7) / 8 * 8, '\0');
  return message;
}

// Of a message from the bus, what the conversation needs: which call it answers and, for a
// reply that carries a string, the string.
struct Message {
  size_t size = 0;  // 0: not all of it has come yet
  bool readable = true;
  char type = 0;
  uint32_t replyTo = 0;
  std::string text;
};

Message FirstMessage(std::string_view bytes) {
  Message message;
  if (bytes.size() < 16) return message;
  const bool little = bytes[0] == 'l';
  const auto at32 = [&](size_t at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<unsigned char>(bytes[at + (little ? i : 3 - i)]);
      value |= static_cast<uint32_t>(byte) << (8 * i);
    }
    return value;
  };
  const uint32_t bodyLength = at32(4), fieldsLength = at32(12);
  // Past the protocol's own limit: no bus of ours, but one that answers.
  constexpr uint32_t kLongest = 1u << 27;
  if ((!little && bytes[0] != 'B') || bodyLength > kLongest || fieldsLength > kLongest) {
    message.readable = false;
    message.size = bytes.size();
    return message;
  }
  const size_t fieldsEnd = 16 + fieldsLength, bodyAt = (fieldsEnd + 7) / 8 * 8;
  if (bytes.size() < bodyAt + bodyLength) return message;
  message.size = bodyAt + bodyLength;
  message.type = bytes[1];
  char signature = 0;
  // Each field: its code, the signature of its one value, the value, aligned to 8.
  for (size_t at = 16; at + 8 <= fieldsEnd; at = (at + 7) / 8 * 8) {
    const char code = bytes[at];
    const char type = bytes[at + 1] == 1 ? bytes[at + 2] : '\0';
    at += 4;
    if (type == 'u') {
      if (code == 5) message.replyTo = at32(at);
      at += 4;
    } else if (type == 's' || type == 'o') {
      at += 4 + static_cast<size_t>(at32(at)) + 1;
    } else if (type == 'g') {
      const auto length = static_cast<unsigned char>(bytes[at]);
      if (code == 8 && length == 1) signature = bytes[at + 1];
      at += 1 + length + 1;
    } else {
      break;
    }
  }
  if (signature == 's' && bodyLength >= 5 && at32(bodyAt) <= bodyLength - 5) {
    message.text = std::string(bytes.substr(bodyAt + 4, at32(bodyAt)));
  }
  return message;
}

// What a bus said: whether it answers and, when asked, which accessibility bus it names.
struct Heard {
  Answer answer = Answer::Unreachable;
  bool welcomed = false;      // Hello was answered
  bool named = false;         // the launcher's answer came, or the bus's word that it is not there
  std::string accessibility;  // the address it gave, if any
};

// Authenticates as this user and says Hello, as libdbus does before it hands a connection
// over, and asks for the accessibility bus where told to. All is sent at once, as other
// clients of dbus-daemon do, so that a healthy bus costs one round trip.
Heard Converse(int fd, bool askAccessibility, Clock::time_point deadline) {
  std::string said(1, '\0');
  said += "AUTH EXTERNAL ";
  for (const char c : std::to_string(::getuid())) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
    said += hex;
  }
  said += "\r\nBEGIN\r\n" + CallMessage(1, false);
  if (askAccessibility) said += CallMessage(2, true);
  Heard heard;
  const auto outcome = [&heard](Io io) {
    heard.answer = io == Io::Late ? Answer::Silent : Answer::Unreachable;
    return heard;
  };
  std::string bytes;
  if (const Io io = Send(fd, said, deadline); io != Io::Done) return outcome(io);
  if (const Io io = Receive(fd, bytes, "\r\n", deadline); io != Io::Done) return outcome(io);
  // Refused: it answers, and libdbus hears the same refusal at once.
  heard.answer = Answer::Answers;
  if (!bytes.starts_with("OK ")) return heard;
  bytes.erase(0, bytes.find("\r\n") + 2);
  while (true) {
    const Message message = FirstMessage(bytes);
    if (message.size == 0) {
      // The bus answers when Hello does; the launcher is its own program, which may not.
      const Io io = Receive(fd, bytes, std::string_view(), deadline, bytes.size() + 1);
      if (io == Io::Done) continue;
      return heard.welcomed ? heard : outcome(io);
    }
    bytes.erase(0, message.size);
    if (!message.readable) return heard;
    constexpr char kReply = 2, kError = 3;
    if (message.type != kReply && message.type != kError) continue;
    if (message.replyTo == 1) heard.welcomed = true;
    if (message.replyTo == 2) {
      heard.named = true;
      if (message.type == kReply) heard.accessibility = message.text;
    }
    if (heard.welcomed && (heard.named || !askAccessibility)) return heard;
  }
}

struct AddressEntry {
  std::string transport;
  std::map<std::string, std::string, std::less<>> keys;
};

std::string Unescaped(std::string_view value) {
  std::string plain;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() &&
        std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
      plain.push_back(
          static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      plain.push_back(value[i]);
    }
  }
  return plain;
}

// "unix:path=/run/user/1000/bus,guid=…;tcp:…" in the order libdbus tries its entries.
std::vector<AddressEntry> Entries(std::string_view address) {
  std::vector<AddressEntry> entries;
  while (!address.empty()) {
    const size_t end = std::min(address.find(';'), address.size());
    std::string_view text = address.substr(0, end);
    address.remove_prefix(std::min(end + 1, address.size()));
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    AddressEntry entry{std::string(text.substr(0, colon)), {}};
    text.remove_prefix(colon + 1);
    while (!text.empty()) {
      const size_t comma = std::min(text.find(','), text.size());
      const std::string_view pair = text.substr(0, comma);
      text.remove_prefix(std::min(comma + 1, text.size()));
      const size_t equals = pair.find('=');
      if (equals != std::string_view::npos) {
        entry.keys[std::string(pair.substr(0, equals))] = Unescaped(pair.substr(equals + 1));
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Heard TryEntry(const AddressEntry& entry, bool askAccessibility, Clock::time_point deadline) {
  Heard heard;
  if (entry.transport != "unix") {
    heard.answer = Answer::Unknown;
    return heard;
  }
  sockaddr_un socketAddress{};
  socketAddress.sun_family = AF_UNIX;
  std::string name;
  size_t at = 0;  // where the name goes: after a NUL for an abstract one
  if (const auto path = entry.keys.find("path"); path != entry.keys.end()) {
    name = path->second;
  } else if (const auto abstract = entry.keys.find("abstract"); abstract != entry.keys.end()) {
    name = abstract->second;
    at = 1;
  } else if (const auto runtime = entry.keys.find("runtime");
             runtime != entry.keys.end() && runtime->second == "yes" &&
             !Variable("XDG_RUNTIME_DIR").empty()) {
    name = Variable("XDG_RUNTIME_DIR") + "/bus";
  }
  // Nothing, or a listening address (dir=, tmpdir=): libdbus refuses it at once.
  if (name.empty() || at + name.size() >= sizeof socketAddress.sun_path) return heard;
  std::memcpy(socketAddress.sun_path + at, name.data(), name.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size() + (at == 0));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    heard.answer = Answer::Unknown;
    return heard;
  }
  while (true) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&socketAddress), length) == 0) {
      heard = Converse(fd, askAccessibility, deadline);
      break;
    }
    if (errno == EINTR) continue;
    // A listener that takes no more: libdbus would wait until it does, maybe for ever.
    if (errno != EAGAIN) break;
    if (MillisecondsLeft(deadline) == 0) {
      heard.answer = Answer::Silent;
      break;
    }
    ::poll(nullptr, 0, std::min(10, MillisecondsLeft(deadline)));
  }
  ::close(fd);
  return heard;
}

// libdbus connects to the first entry that takes the connection, and talks only to that one.
Heard Try(const std::string& address, bool askAccessibility, Clock::time_point deadline) {
  for (const AddressEntry& entry : Entries(address)) {
    Heard heard = TryEntry(entry, askAccessibility, deadline);
    if (heard.answer != Answer::Unreachable) return heard;
  }
  return {};
}

std::string Escaped(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    if (std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("-_/.\\*", c))) {
      escaped.push_back(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02x", static_cast<unsigned char>(c));
      escaped += hex;
    }
  }
  return escaped;
}

// The session bus where libdbus looks for it: the environment, then the user's bus, a
// socket of their own in XDG_RUNTIME_DIR; where neither is, it would launch one.
std::string SessionBusAddress() {
  if (std::string set = Variable("DBUS_SESSION_BUS_ADDRESS"); !set.empty()) return set;
  const std::string runtime = Variable("XDG_RUNTIME_DIR");
  if (runtime.empty()) return {};
  const std::string path = runtime + "/bus";
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
      status.st_uid != ::getuid()) {
    return {};
  }
  return "unix:path=" + Escaped(path);
}

// The address the X display's root window holds, where the accessibility bus's launcher puts
// it: Qt's bridge reads it on X11 whatever the session bus says.
std::string DisplayedAccessibilityBus() {
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* const connection = x11 ? x11->connection() : nullptr;
  if (!connection) return {};
  int screen = 0;
  char* host = nullptr;
  int display = 0;
  if (!::xcb_parse_display(nullptr, &host, &display, &screen)) screen = 0;
  ::free(host);
  xcb_screen_iterator_t roots = ::xcb_setup_roots_iterator(::xcb_get_setup(connection));
  for (int i = 0; i < screen && roots.rem > 0; ++i) ::xcb_screen_next(&roots);
  if (roots.rem <= 0) return {};
  constexpr std::string_view kName = "AT_SPI_BUS";
  xcb_intern_atom_reply_t* atom = ::xcb_intern_atom_reply(
      connection, ::xcb_intern_atom(connection, 1, kName.size(), kName.data()), nullptr);
  xcb_atom_t name = XCB_ATOM_NONE;
  if (atom) name = atom->atom;
  ::free(atom);
  if (name == XCB_ATOM_NONE) return {};
  xcb_get_property_reply_t* property = ::xcb_get_property_reply(
      connection,
      ::xcb_get_property(connection, 0, roots.data->root, name, XCB_ATOM_STRING, 0, 128), nullptr);
  std::string address;
  if (property && property->format == 8) {
    address.assign(static_cast<const char*>(::xcb_get_property_value(property)),
                   static_cast<size_t>(::xcb_get_property_value_length(property)));
  }
  ::free(property);
  return address;
}

}  // namespace

void DesktopBuses::Hidden::Hide() {
  if (hidden) return;
  if (const char* value = ::getenv(name)) found = value;
  ::setenv(name, kNoBus, 1);
  hidden = true;
}

void DesktopBuses::Hidden::Restore() {
  if (!hidden) return;
  if (found) {
    ::setenv(name, found->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
  hidden = false;
}

DesktopBuses::DesktopBuses() {
  // The one the environment names is the only one Qt's bridge would use.
  if (std::string set = Variable("AT_SPI_BUS_ADDRESS"); !set.empty()) {
    accessibilityBuses_.push_back(std::move(set));
  }
  const std::string address = SessionBusAddress();
  if (address.empty()) return;
  const bool ask = accessibilityBuses_.empty();
  const Heard heard = Try(address, ask, Clock::now() + kAnswerWithin);
  sessionAnswers_ = heard.answer == Answer::Answers;
  if (heard.answer == Answer::Silent) session_.Hide();
  if (!heard.welcomed || !ask) return;
  if (!heard.named) {
    // The launcher that the bridge would ask, and wait for, does not answer.
    accessibility_.Hide();
  } else if (!heard.accessibility.empty()) {
    accessibilityBuses_.push_back(heard.accessibility);
  }
}

DesktopBuses::~DesktopBuses() {
  session_.Restore();
  accessibility_.Restore();
}

void DesktopBuses::ApplicationCreated(bool display) {
  // libdbus reads the session bus's address at its first connection and keeps it: a hidden
  // bus stays hidden for the whole process, whoever connects later.
  if (session_.hidden) QDBusConnection::sessionBus();
  if (display && !accessibility_.hidden) {
    // On X11 the bridge also goes to the bus the display names, if the session bus answers.
    if (sessionAnswers_ && Variable("AT_SPI_BUS_ADDRESS").empty()) {
      std::string shown = DisplayedAccessibilityBus();
      if (!shown.empty() && std::find(accessibilityBuses_.begin(), accessibilityBuses_.end(),
                                      shown) == accessibilityBuses_.end()) {
        accessibilityBuses_.push_back(std::move(shown));
      }
    }
    const Clock::time_point deadline = Clock::now() + kAnswerWithin;
    for (const std::string& bus : accessibilityBuses_) {
      if (Try(bus, false, deadline).answer == Answer::Silent) {
        accessibility_.Hide();
        break;
      }
    }
  }
  // The bridge reads the addresses once, when it is made; made now, it sees the hidden ones.
  if (session_.hidden || accessibility_.hidden) QAccessible::isActive();
  session_.Restore();
  accessibility_.Restore();
}

}  // namespace quarvel
