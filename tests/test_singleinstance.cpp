// SPDX-License-Identifier: MIT
// One copy per executable file name and desktop: later copies end at once and touch nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "instance/protocol.h"
#include "tests/desktopdriver.h"
#include "tests/process.h"
#include "tests/testfiles.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::Process;
using testing::ReadAll;
using testing::WriteAll;

const std::string kSplitSettings =
    "<CONFIG><TApplication><FormPrincipal defoperation=\"0\" defspllitsize=\"100000\"/>"
    "</TApplication></CONFIG>";

// The options of the explicit forms travel with the files; options this copy does not know
// make the frame no request at all, rather than one done otherwise than asked.
TEST(RequestFrameTest, OptionsTravelAndUnknownOnesAreRefused) {
  const auto with = [](auto change) {
    Request request{RequestedOperation::Split, {"/a", "/b c"}};
    change(request);
    return request;
  };
  const std::vector<Request> requests = {
      with([](Request&) {}),
      with([](Request& r) { r.checksum = ChecksumFile::Sha256; }),
      with([](Request& r) { r.checksum = ChecksumFile::None; }),
      with([](Request& r) { r.numbered = true; }),
      with([](Request& r) { r.joinScripts = true; }),
      with([](Request& r) { r.recovery = 32768; }),
      with([](Request& r) { r.recoveryPercent = 100; }),
      with([](Request& r) { r.operation = RequestedOperation::Repair; }),
      with([](Request& r) {
        r.operation = RequestedOperation::Merge;
        r.ask = true;
        r.output = "/out/put";
        r.verbosity = -1;
      }),
      with([](Request& r) {
        r.splitSize = (int64_t{4095} << 20) + (int64_t{5} << 32);
        r.verbosity = 1;
      }),
      with([](Request& r) {
        r.parts = 5000;
        r.umask = 077;
      }),
  };
  for (const Request& request : requests) {
    const std::string frame = EncodeRequest(request);
    const auto decoded = DecodeRequest(frame);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->second, frame.size());
    EXPECT_TRUE(decoded->first == request);
    for (size_t cut = 0; cut < frame.size(); cut += 7) {
      EXPECT_FALSE(DecodeRequest(frame.substr(0, cut)).has_value());  // not complete yet
    }
  }
  // What no copy of ours sends is no request at all.
  const std::string frame = EncodeRequest({RequestedOperation::Merge, {"/a"}});
  const auto changed = [&](size_t at, const std::string& bytes) {
    std::string spoilt = frame;
    spoilt.replace(at, bytes.size(), bytes);
    return spoilt;
  };
  const auto number = [](uint32_t n) {
    return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                       static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
  };
  // The layout: "QRV8", operation, options, verbosity + 1, size (8), parts (8), output, files,
  // umask, recovery slices, recovery percent.
  const size_t output = 4 + 3 + 16, files = output + 4;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"another magic", changed(0, "QRV7")},
      {"unknown operation", changed(4, std::string(1, '\5'))},
      {"unknown option", changed(5, std::string(1, '\40'))},
      {"two checksum files", changed(5, std::string(1, '\11'))},
      {"unknown verbosity", changed(6, std::string(1, '\3'))},
      {"negative size", changed(7 + 4, number(0x80000000))},
      {"too many parts", changed(7 + 8 + 4, number(1))},
      {"too many files", changed(files, number(100001))},
      {"a path too long", changed(files + 4, number(4097))},
      {"too many recovery slices", changed(frame.size() - 8, number(32769))},
      {"too many percent", changed(frame.size() - 4, number(101))},
  };
  for (const auto& [name, bytes] : refused) {
    EXPECT_THROW(DecodeRequest(bytes), std::invalid_argument) << name;
  }
  // Bytes after a whole request are not part of it.
  const auto decoded = DecodeRequest(frame + "trailing");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->second, frame.size());
}

// A request too large for one message goes in several, each one the running copy takes,
// in order and with every file.
TEST(RequestFrameTest, ALargeRequestGoesInSeveralMessages) {
  for (const auto& [count, length] :
       {std::pair{120000, 20}, std::pair{3000, 4096}, std::pair{3, 10}}) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      std::string file = "/" + std::to_string(i);
      file.resize(static_cast<size_t>(length), 'f');
      files.push_back(file);
    }
    const auto messages = InMessages(files);
    std::vector<std::string> joined;
    for (const auto& message : messages) {
      const std::string frame = EncodeRequest({RequestedOperation::Split, message});
      EXPECT_LE(frame.size(), kMaxRequestBytes);
      const auto decoded = DecodeRequest(frame);  // throws where a limit is passed
      ASSERT_TRUE(decoded.has_value());
      joined.insert(joined.end(), decoded->first.files.begin(), decoded->first.files.end());
    }
    EXPECT_TRUE(joined == files) << count;
    EXPECT_EQ(messages.size(), count == 3 ? 1u : count == 3000 ? 2u : 3u);
  }
}

class SingleInstanceTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    QUARVEL_NEEDS_DISPLAY();
    TempDirTest::SetUp();
    runtime_ = Path("runtime");
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
  }

  // A copy of the program under `name` in its own folder `folder`.
  std::string Install(const std::string& folder, const std::string& name) {
    std::filesystem::create_directories(Path(folder));
    const std::string program = Path(folder + "/" + name);
    testing::CopyProgram(program);
    return program;
  }

  std::unique_ptr<Process> Start(const std::string& program,
                                 const std::vector<std::string>& args = {}, bool display = true,
                                 const std::string& displayName = "") {
    return std::make_unique<Process>(
        program, args, dir_,
        std::map<std::string, std::string>{
            {"DISPLAY",
             display ? (displayName.empty() ? testing::TestDisplay() : displayName) : ""},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", ""},
            {"XDG_RUNTIME_DIR", runtime_}});
  }

  // The socket the running copy listens on: the only one in the runtime folder.
  std::string SocketIn(const std::string& folder) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_socket()) return entry.path().string();
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  // Sends the running copy a request with a relative path, which it refuses in its error
  // box; gives the connection, on which its answer comes once the box is closed.
  int SendRelativeRequest(const std::string& file = "relative._1") {
    const int fd = ConnectTo(SocketIn(runtime_));
    const std::string frame = EncodeRequest({RequestedOperation::Merge, {file}});
    EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    return fd;
  }
  // The running copy's error box, once it shows.
  static std::optional<testing::WindowInfo> ErrorBoxOf(Process& running) {
    return testing::WaitForWindow(
        running.pid(), [](const testing::WindowInfo& w) { return !testing::IsMainWindow(w); },
        std::chrono::seconds(20));
  }

  // The sockets bound to or accepted on the running copy's socket: the kernel's table
  // names the path on each.
  static size_t ConnectionsTo(const std::string& socketPath) {
    std::istringstream table(ReadAll("/proc/net/unix"));
    size_t count = 0;
    for (std::string line; std::getline(table, line);) {
      if (line.size() > socketPath.size() && line.ends_with(" " + socketPath)) ++count;
    }
    return count;
  }

  // A connection to the running copy's socket, as a start would make it; -1 on failure.
  static int ConnectTo(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
  }

  std::optional<testing::WindowInfo> MainWindowOf(Process& process) {
    return testing::WaitForWindow(process.pid(), testing::IsMainWindow);
  }

  std::string runtime_;
};

TEST_F(SingleInstanceTest, ALaterCopyWithoutFilesEndsAtOnceAndTouchesNothing) {
  const std::string first = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  auto running = Start(first);
  ASSERT_TRUE(MainWindowOf(*running).has_value());

  // Same folder; then the same file name in another folder.
  for (const std::string& program : {first, Install("b", "quarvel")}) {
    auto later = Start(program);
    const auto finished = later->Wait(20s);
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(testing::QuarvelWindows(later->pid()).empty());
  }
  EXPECT_FALSE(Exists(Path("b/quarvel.xml")));
  EXPECT_EQ(ReadAll(Path("a/quarvel.xml")), kSplitSettings);
  EXPECT_EQ(testing::QuarvelWindows(running->pid()).size(), 1u);
}

// A later start with files hands them to the window's copy, waits until they are done and
// ends with the status they would have given it; a failure shows in the window's box.
TEST_F(SingleInstanceTest, AWindowCopyRunsTheFilesOfALaterStart) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  auto running = Start(program);
  ASSERT_TRUE(MainWindowOf(*running).has_value());
  WriteAll(Path("data.bin"), std::string(250000, 'd'));
  WriteAll(Path("bare.bin"), std::string(150000, 'b'));

  auto split = Start(program, {"--desktop", "--split", "data.bin"});
  auto finished = split->Wait(30s);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("data.bin._3")), std::string(50000, 'd'));
  EXPECT_TRUE(testing::QuarvelWindows(split->pid()).empty());

  auto bare = Start(program, {"bare.bin"});
  EXPECT_EQ(bare->Wait(30s).status, 0);
  EXPECT_EQ(ReadAll(Path("bare.bin._2")), std::string(50000, 'b'));

  auto failing = Start(program, {"--desktop", "--split", "missing.bin"});
  const auto box = testing::WaitForWindow(running->pid(), [](const testing::WindowInfo& w) {
    return !testing::IsMainWindow(w) && w.width > 1;
  });
  ASSERT_TRUE(box.has_value());
  testing::PressKeys(*box, "Return");
  EXPECT_EQ(failing->Wait(30s).status, 217);
  EXPECT_EQ(testing::QuarvelWindows(running->pid()).size(), 1u);
}

// A file manager starts one copy per file: every file is done, whichever copy runs it.
// The files take a while to split, so the later starts find the first one still running.
TEST_F(SingleInstanceTest, CopiesStartedTogetherAllGetTheirParts) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  std::vector<std::unique_ptr<Process>> copies;
  for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
    WriteAll(Path(name), std::string(20020000, name[0]));
  }
  for (const char* name : {"one.bin", "two.bin", "three.bin"})
    copies.push_back(Start(program, {name}, false));
  for (auto& copy : copies) {
    const auto finished = copy->Wait(60s);
    EXPECT_EQ(finished.status, 0) << finished.err;
  }
  for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
    EXPECT_EQ(ReadAll(Path(std::string(name) + "._201")), std::string(20000, name[0])) << name;
  }
}

// However the program is named and however its desktop is spelt, one guard per desktop.
TEST_F(SingleInstanceTest, LongNamesAndSpellingsOfOneDisplayShareTheGuard) {
  const std::string longName = std::string(70, 'q');
  const std::string program = Install("a", longName);
  auto first = Start(program);
  ASSERT_TRUE(MainWindowOf(*first).has_value());
  const std::string display = testing::TestDisplay();
  for (const std::string& spelling : {display, display + ".0", "unix" + display}) {
    SCOPED_TRACE(spelling);
    auto later = Start(program, {}, true, spelling);
    const auto finished = later->Wait(20s);
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(testing::QuarvelWindows(later->pid()).empty());
  }
  EXPECT_EQ(testing::QuarvelWindows(first->pid()).size(), 1u);

  // Without a display a program of that name still runs its operation.
  WriteAll(Path("a/" + longName + ".xml"), kSplitSettings);
  WriteAll(Path("f.bin"), "12345");
  auto script = Start(program, {Path("f.bin")}, false);
  const auto finished = script->Wait(20s);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("f.bin._1")), "12345");
}

// Without a session runtime folder the guard lives in the user's own cache, where another
// user cannot make a folder first; the shared /tmp is not used at all.
TEST_F(SingleInstanceTest, AnotherUserCannotBlockTheStartWithoutARuntimeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two throwaway users";
  constexpr uid_t kUser = 54321;
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  WriteAll(Path("f.bin"), "12345");
  std::filesystem::create_directories(Path("home"));
  ASSERT_EQ(std::system(("chown -R 54321:54321 " + dir_).c_str()), 0);
  // What another user (root here) could plant in the shared temporary folder.
  const std::string planted = "/tmp/quarvel-" + std::to_string(kUser);
  const bool plantedHere = ::mkdir(planted.c_str(), 0755) == 0;
  Process process("/usr/bin/setpriv",
                  {"--reuid=54321", "--regid=54321", "--clear-groups", program, Path("f.bin")},
                  dir_,
                  {{"DISPLAY", ""},
                   {"WAYLAND_DISPLAY", ""},
                   {"QT_QPA_PLATFORM", ""},
                   {"XDG_RUNTIME_DIR", ""},
                   {"XDG_CACHE_HOME", ""},
                   {"HOME", Path("home")}});
  const auto finished = process.Wait(20s);
  if (plantedHere) ::rmdir(planted.c_str());
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("f.bin._1")), "12345");
  struct stat st {};
  ASSERT_EQ(::lstat(Path("home/.cache/quarvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Only the user's own starts may hand over files: even root, who can reach the socket,
// is turned away.
TEST_F(SingleInstanceTest, AnotherUsersRequestIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  WriteAll(Path("data.bin"), std::string(150000, 'd'));
  ASSERT_EQ(std::system(("chown -R 54321:54321 " + dir_).c_str()), 0);
  Process running("/usr/bin/setpriv", {"--reuid=54321", "--regid=54321", "--clear-groups", program},
                  dir_,
                  {{"DISPLAY", testing::TestDisplay()},
                   {"WAYLAND_DISPLAY", ""},
                   {"QT_QPA_PLATFORM", ""},
                   {"XDG_RUNTIME_DIR", runtime_},
                   {"HOME", dir_}});
  ASSERT_TRUE(MainWindowOf(running).has_value());
  const std::string socketPath = SocketIn(runtime_);
  ASSERT_FALSE(socketPath.empty());
  const int fd = ConnectTo(socketPath);
  ASSERT_GE(fd, 0);
  const std::string frame = EncodeRequest({RequestedOperation::Split, {Path("data.bin")}});
  // The running copy may hang up before all of it is sent.
  (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  // Closed without an answer: a request is answered before its connection goes, so this
  // one was never taken.
  char answer = 0;
  EXPECT_LE(::read(fd, &answer, 1), 0);
  ::close(fd);
  EXPECT_FALSE(Exists(Path("data.bin._1")));
  EXPECT_EQ(testing::QuarvelWindows(running.pid()).size(), 1u);
}

TEST_F(SingleInstanceTest, TwoCopiesStartedTogetherShowOneWindow) {
  const std::string program = Install("a", "quarvel");
  auto one = Start(program);
  auto two = Start(program);
  // Whichever comes second finds the other and ends at once; the other shows the window.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!one->Ended() && !two->Ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(one->Ended() || two->Ended());
  Process& ended = one->Ended() ? *one : *two;
  Process& running = &ended == one.get() ? *two : *one;
  EXPECT_EQ(ended.Wait().status, 0);
  ASSERT_TRUE(testing::WaitForWindow(running.pid(), testing::IsMainWindow).has_value());
  EXPECT_FALSE(running.Ended());
  EXPECT_EQ(testing::QuarvelWindows(running.pid()).size(), 1u);
}

TEST_F(SingleInstanceTest, BytesSentToTheEndpointChangeNothingInARunningSplit) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  const std::string bytes = testing::RandomBytes(40 * 1000 * 1000);
  WriteAll(Path("big.bin"), bytes);
  auto split = Start(program, {Path("big.bin")}, false);
  const std::string socketPath = SocketIn(runtime_);
  ASSERT_FALSE(socketPath.empty());
  int sent = 0;
  for (int i = 0; i < 400 && !Exists(Path("big.bin._400")); ++i) {
    const int fd = ConnectTo(socketPath);
    if (fd >= 0) {
      sent += ::send(fd, "\x01garbage\xff", 9, MSG_NOSIGNAL) == 9;
      ::close(fd);
    }
    std::this_thread::sleep_for(5ms);
  }
  const auto finished = split->Wait(60s);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_GT(sent, 0);
  std::string joined;
  for (int k = 1; k <= 400; ++k) joined += ReadAll(Path("big.bin._" + std::to_string(k)));
  EXPECT_EQ(joined, bytes);
}

// Starts that wait for a running copy never use up its descriptors: with 400 of them
// waiting on a copy that may open 256 files, its own split still makes every part, and
// every waiting start has its request done after it.
TEST_F(SingleInstanceTest, ManyWaitingStartsDoNotUseUpTheRunningCopy) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  const std::string bytes = testing::RandomBytes(30 * 1000 * 1000);
  WriteAll(Path("big.bin"), bytes);
  Process split("/bin/sh", {"-c", "ulimit -n 256 && exec \"$0\" \"$1\"", program, Path("big.bin")},
                dir_,
                {{"DISPLAY", ""},
                 {"WAYLAND_DISPLAY", ""},
                 {"QT_QPA_PLATFORM", ""},
                 {"XDG_RUNTIME_DIR", runtime_},
                 {"LD_PRELOAD", QUARVEL_SLOW_COPY},
                 {"QUARVEL_TEST_COPY_DELAY_US", "5000"},
                 {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  const std::string socketPath = SocketIn(runtime_);
  ASSERT_FALSE(socketPath.empty());
  constexpr int kStarts = 400;
  std::filesystem::create_directories(Path("small"));
  std::vector<int> statuses(kStarts, -1);
  std::vector<std::thread> starts;
  for (int k = 0; k < kStarts; ++k) {
    const std::string file = Path("small/" + std::to_string(k));
    WriteAll(file, "a");
    starts.emplace_back([&, k, file] {
      // As a start does: a blocking connect, which waits in the socket's queue.
      const int fd = ConnectTo(socketPath);
      if (fd < 0) return;
      Request request{RequestedOperation::Split, {file}};
      request.splitSize = 1;
      const std::string frame = EncodeRequest(request);
      if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(frame.size())) {
        std::string answer;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
          answer.append(buffer, static_cast<size_t>(n));
        }
        if (answer.size() >= 2 && answer[answer.size() - 2] == 'S') {
          statuses[k] = static_cast<unsigned char>(answer.back());
        }
      }
      ::close(fd);
    });
  }
  const auto finished = split.Wait(180s);
  for (std::thread& start : starts) start.join();
  EXPECT_EQ(finished.status, 0) << finished.err;
  std::string joined;
  for (int k = 1; k <= 300; ++k) joined += ReadAll(Path("big.bin._" + std::to_string(k)));
  EXPECT_TRUE(joined == bytes);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), kStarts);
  for (int k = 0; k < kStarts; ++k) {
    EXPECT_EQ(ReadAll(Path("small/" + std::to_string(k) + "._1")), "a") << k;
  }
}

// A connection that never sends a request holds the running copy up for a moment only.
// Starts that connect and say nothing, or half a request, are not waited for one after the
// other: the next start's hand-over is done at once, and the window goes on.
TEST_F(SingleInstanceTest, SilentConnectionsDoNotKeepOutTheNextStart) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  auto running = Start(program);
  ASSERT_TRUE(MainWindowOf(*running).has_value());
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(ConnectTo(SocketIn(runtime_)));
    ASSERT_GE(silent.back(), 0);
  }
  const std::string half = EncodeRequest({RequestedOperation::Split, {Path("never.bin")}});
  (void)!::send(silent.back(), half.data(), half.size() / 2, MSG_NOSIGNAL);
  WriteAll(Path("data.bin"), std::string(150000, 'd'));
  const auto started = std::chrono::steady_clock::now();
  auto split = Start(program, {"--desktop", "--split", "data.bin"});
  const auto finished = split->Wait(30s);
  // One by one, each silent start held the next for two seconds: twenty in all.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (int fd : silent) ::close(fd);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("data.bin._2")), std::string(50000, 'd'));
  EXPECT_EQ(testing::QuarvelWindows(running->pid()).size(), 1u);
}

// The window waits on its sockets rather than look at them now and then: idle, its thread
// sleeps; a start that says nothing is still let go once its time is up.
TEST_F(SingleInstanceTest, AnIdleWindowSleepsAndStillDropsASilentStart) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  auto running = Start(program);
  ASSERT_TRUE(MainWindowOf(*running).has_value());
  const std::string status = "/proc/" + std::to_string(running->pid()) + "/task/" +
                             std::to_string(running->pid()) + "/status";
  const auto wakeUps = [&] {
    const std::string text = ReadAll(status);
    const size_t at = text.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + 24));
  };
  std::this_thread::sleep_for(1s);  // the first paint and the icon are behind it
  const long long before = wakeUps();
  std::this_thread::sleep_for(3s);
  // A blinking text cursor wakes it a few times a second; looking at the sockets ten times a
  // second would add 30.
  EXPECT_LT(wakeUps() - before, 20);

  const int silent = ConnectTo(SocketIn(runtime_));
  ASSERT_GE(silent, 0);
  pollfd ended{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, MSG_DONTWAIT), 0);
  ::close(silent);
}

TEST_F(SingleInstanceTest, AnEndpointThatCannotBeMadeFailsTheStart) {
  const std::string program = Install("a", "quarvel");
  ASSERT_EQ(::mkdir((runtime_ + "/tuniqueinstance_quarvel@nodisplay.lock").c_str(), 0700), 0);
  WriteAll(Path("f.bin"), "x");
  auto process = Start(program, {Path("f.bin")}, false);
  const auto finished = process->Wait(20s);
  EXPECT_EQ(finished.status, 217);
  // Named, with the folder it lies in.
  EXPECT_NE(finished.err.find("quarvel: Failed to create message window tuniqueinstance_quarvel: "
                              "the lock file \"" +
                              runtime_ +
                              "/tuniqueinstance_quarvel@nodisplay.lock\" cannot be used: "
                              "Is a directory.\n"),
            std::string::npos)
      << finished.err;
  EXPECT_FALSE(Exists(Path("f.bin._1")));
}

// A hand-over means what a start of its own would: paths are absolute, or refused. The
// running copy stands in another folder, where a relative path names something else.
TEST_F(SingleInstanceTest, AHandOverCarriesAbsolutePathsOnly) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  auto running = Start(program);
  ASSERT_TRUE(MainWindowOf(*running).has_value());
  // In the running copy's folder, a run that a relative path would name there.
  ASSERT_EQ(::mkdir(Path("m").c_str(), 0755), 0);
  WriteAll(Path("m/x._1"), "not for this start");

  // The running copy refuses a relative path sent to it, in its error box (OK goes on).
  const int fd = SendRelativeRequest("m/x._1");
  const auto box = ErrorBoxOf(*running);
  ASSERT_TRUE(box.has_value());
  testing::PressKeys(*box, "Return");
  // The answer: the failure's message, then the status.
  std::string answer;
  for (;;) {
    pollfd answered{fd, POLLIN, 0};
    char buffer[4096];
    if (::poll(&answered, 1, 20000) != 1) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    if (answer.size() >= 2 && answer[answer.size() - 2] == 'S') break;
  }
  ::close(fd);
  EXPECT_NE(answer.find("a handed-over path must be absolute."), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with(std::string("S") + static_cast<char>(217)));

  // A start whose folder is gone cannot name its file's absolute path: it refuses it.
  ASSERT_EQ(::mkdir(Path("gone").c_str(), 0755), 0);
  Process fromGone(
      "/bin/sh",
      {"-c", "cd gone && rmdir ../gone && exec \"$0\" --desktop --merge m/x._1", program}, dir_,
      {{"DISPLAY", testing::TestDisplay()},
       {"WAYLAND_DISPLAY", ""},
       {"QT_QPA_PLATFORM", ""},
       {"XDG_RUNTIME_DIR", runtime_}});
  testing::Finished finished = fromGone.Wait(30s);
  EXPECT_EQ(finished.status, 217);
  EXPECT_EQ(finished.err,
            "quarvel: Unable to open file \"m/x._1\": the current folder cannot be named.\n");
  EXPECT_FALSE(Exists(Path("m/x")));
  // Nor can it name where a relative -o would go: the running copy would read it in its own
  // folder and write over what is there.
  WriteAll(Path("notes.txt"), "the running copy's neighbour");
  ASSERT_EQ(::mkdir(Path("gone2").c_str(), 0755), 0);
  Process outputFromGone(
      "/bin/sh",
      {"-c", "cd gone2 && rmdir ../gone2 && exec \"$0\" --desktop --merge -o notes.txt \"$1\"",
       program, Path("m/x._1")},
      dir_,
      {{"DISPLAY", testing::TestDisplay()},
       {"WAYLAND_DISPLAY", ""},
       {"QT_QPA_PLATFORM", ""},
       {"XDG_RUNTIME_DIR", runtime_}});
  finished = outputFromGone.Wait(30s);
  EXPECT_EQ(finished.status, 217);
  EXPECT_EQ(finished.err,
            "quarvel: Unable to create file \"notes.txt\": the current folder cannot be named.\n");
  EXPECT_EQ(ReadAll(Path("notes.txt")), "the running copy's neighbour");

  // A path too long to hand over is refused alone; the others are done.
  WriteAll(Path("one.bin"), std::string(150000, '1'));
  WriteAll(Path("two.bin"), std::string(150000, '2'));
  const std::string overlong = dir_ + "/" + std::string(4200, 'l');
  auto several =
      Start(program, {"--desktop", "--split", Path("one.bin"), overlong, Path("two.bin")});
  finished = several->Wait(30s);
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("the path is too long to hand over."), std::string::npos)
      << finished.err;
  EXPECT_EQ(ReadAll(Path("one.bin._2")), std::string(50000, '1'));
  EXPECT_EQ(ReadAll(Path("two.bin._2")), std::string(50000, '2'));
  EXPECT_FALSE(Exists(Path("m/x")));
}

// The failure of a handed-over request is told to the start that asked, which prints it
// where its user is looking; in the window it is shown too.
TEST_F(SingleInstanceTest, AHandedOverFailureIsPrintedByTheStartThatAsked) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  auto running = Start(program);
  ASSERT_TRUE(MainWindowOf(*running).has_value());
  auto asking = Start(program, {"--desktop", "--split", Path("missing.bin")});
  const auto box = ErrorBoxOf(*running);
  ASSERT_TRUE(box.has_value());
  testing::PressKeys(*box, "Return");
  const testing::Finished finished = asking->Wait(30s);
  EXPECT_EQ(finished.status, 217);
  EXPECT_EQ(finished.err, "quarvel: Unable to open file \"" + Path("missing.bin") +
                              "\": No such file or directory.\n");
}

// The files a handed-over request makes are as private as the start that asked would make
// them, whatever the running copy's own umask.
TEST_F(SingleInstanceTest, AHandedOverSplitTakesTheUmaskOfTheStartThatAsked) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  const std::map<std::string, std::string> env{{"DISPLAY", testing::TestDisplay()},
                                               {"WAYLAND_DISPLAY", ""},
                                               {"QT_QPA_PLATFORM", ""},
                                               {"XDG_RUNTIME_DIR", runtime_}};
  Process running("/bin/sh", {"-c", "umask 000; exec \"$0\"", program}, dir_, env);
  ASSERT_TRUE(MainWindowOf(running).has_value());
  WriteAll(Path("f.bin"), std::string(150000, 'f'));
  ASSERT_EQ(::chmod(Path("f.bin").c_str(), 0664), 0);
  Process asking("/bin/sh", {"-c", "umask 077; exec \"$0\" --split \"$1\"", program, Path("f.bin")},
                 dir_, env);
  EXPECT_EQ(asking.Wait(30s).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(Path("f.bin._1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A request handed over reports where its start runs, as one of its own would: -v names
// each file written on its standard output, and a terminal shows the progress line.
TEST_F(SingleInstanceTest, AHandedOverRequestReportsToTheStartThatAsked) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  auto running = Start(program);
  ASSERT_TRUE(MainWindowOf(*running).has_value());
  WriteAll(Path("f.bin"), std::string(150000, 'f'));
  auto asking = Start(program, {"--desktop", "--split", "-v", "-b", "50000", Path("f.bin")});
  testing::Finished finished = asking->Wait(30s);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out, "creating file '" + Path("f.bin._1") + "'\ncreating file '" +
                              Path("f.bin._2") + "'\ncreating file '" + Path("f.bin._3") +
                              "'\ncreating file '" + Path("f.bin.sfv") + "'\n");
  WriteAll(Path("big.bin"), std::string(24 << 20, 'b'));
  Process terminal(
      "/usr/bin/script",
      {"-qec", "'" + program + "' --split -b 8M '" + Path("big.bin") + "'", "/dev/null"}, dir_,
      {{"DISPLAY", testing::TestDisplay()}, {"XDG_RUNTIME_DIR", runtime_}, {"TERM", "xterm"}});
  finished = terminal.Wait(30s);
  EXPECT_EQ(finished.status, 0) << finished.out;
  EXPECT_NE(finished.out.find("big.bin: 24.0 MiB in "), std::string::npos) << finished.out;
}

// A start that reads its answer slowly loses none of it: twenty thousand messages of one
// request reach it, in order, and then the status.
TEST_F(SingleInstanceTest, ASlowStartLosesNoMessage) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  auto running = Start(program);
  ASSERT_TRUE(MainWindowOf(*running).has_value());
  constexpr int kFiles = 20000;
  Request request{RequestedOperation::Merge, {}};
  for (int k = 0; k < kFiles; ++k)
    request.files.push_back(Path("gone" + std::to_string(k) + "._1"));
  const int fd = ConnectTo(SocketIn(runtime_));
  ASSERT_GE(fd, 0);
  const std::string frame = EncodeRequest(request);
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
  std::this_thread::sleep_for(3s);
  std::string answer;
  char buffer[65536];
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 30000) != 1) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    std::this_thread::sleep_for(1ms);
  }
  ::close(fd);
  int messages = 0;
  size_t at = 0;
  int status = -1;
  while (at < answer.size()) {
    const char tag = answer[at];
    if (tag == 'S' && at + 2 == answer.size()) {
      status = static_cast<unsigned char>(answer[at + 1]);
      break;
    }
    // Besides the messages, each file's start and end, as for a start's own report.
    if (tag == 'E') {
      at += 2;
      continue;
    }
    ASSERT_TRUE(tag == 'M' || tag == 'F') << at;
    ASSERT_LE(at + 5, answer.size());
    uint32_t length = 0;
    for (int k = 3; k >= 0; --k)
      length = length << 8 | static_cast<unsigned char>(answer[at + 1 + k]);
    if (tag == 'M') {
      const std::string text = answer.substr(at + 5, length);
      EXPECT_NE(text.find("gone" + std::to_string(messages) + "._1"), std::string::npos) << text;
      ++messages;
    }
    at += 5 + length;
  }
  EXPECT_EQ(messages, kFiles);
  EXPECT_EQ(status, 217);
}

// A handed-over failure holds nobody up: the window shows it in a box that waits for
// nothing, and the next start's request is done while the box is still up.
TEST_F(SingleInstanceTest, AHandedOverFailureHoldsNoLaterStart) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  auto running = Start(program);
  ASSERT_TRUE(MainWindowOf(*running).has_value());
  const int failing = SendRelativeRequest();
  ASSERT_TRUE(ErrorBoxOf(*running).has_value());
  WriteAll(Path("after.bin"), std::string(150000, 'a'));
  auto after = Start(program, {"--desktop", "--split", Path("after.bin")});
  EXPECT_EQ(after->Wait(30s).status, 0);
  EXPECT_TRUE(Exists(Path("after.bin._2")));
  ::close(failing);
}

// A start interrupted (Ctrl+C) while it waits for the running copy takes its request back:
// the running copy, busy meanwhile, does not do it later. And one interrupted while its
// question is open takes it back too: the question closes, and nothing is replaced.
TEST_F(SingleInstanceTest, AnInterruptedStartTakesItsRequestBack) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  auto running = Start(program);
  ASSERT_TRUE(MainWindowOf(*running).has_value());
  // The window is kept busy by a question, so what comes next waits.
  WriteAll(Path("q._1"), "new q");
  WriteAll(Path("q"), "the earlier q");
  auto asking = Start(program, {"--desktop", "--merge", "--ask", Path("q._1")});
  const auto question = ErrorBoxOf(*running);
  ASSERT_TRUE(question.has_value());
  WriteAll(Path("taken-back.bin"), std::string(150000, 't'));
  auto interrupted = Start(program, {"--desktop", "--split", Path("taken-back.bin")});
  // Once it has connected: the running copy's socket then has the asking start's
  // connection and this one's, besides itself.
  const std::string socketPath = SocketIn(runtime_);
  for (int i = 0; i < 200 && ConnectionsTo(socketPath) < 3; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(ConnectionsTo(socketPath), 3u);
  ASSERT_FALSE(interrupted->Ended());
  ::kill(interrupted->pid(), SIGINT);
  interrupted->Wait(10s);
  // The asking start goes too: its question closes by itself.
  ::kill(asking->pid(), SIGINT);
  asking->Wait(10s);
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = testing::QuarvelWindows(running->pid()).size() == 1;
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed);
  // A later request, done after whatever was queued before it.
  WriteAll(Path("after.bin"), std::string(150000, 'a'));
  auto after = Start(program, {"--desktop", "--split", Path("after.bin")});
  EXPECT_EQ(after->Wait(30s).status, 0);
  EXPECT_TRUE(Exists(Path("after.bin._1")));
  EXPECT_FALSE(Exists(Path("taken-back.bin._1")));
  EXPECT_EQ(ReadAll(Path("q")), "the earlier q");
}

// The explicit verbs run on their own, as GNU tools do. While a window copy runs, eight
// splits started at once each cut their file by their own copy's settings, at the same
// time, and the window takes none of them. A failure among them is a line on standard error
// (sent to a pipe here, with a display at hand), not a box.
TEST_F(SingleInstanceTest, ExplicitVerbsRunOnTheirOwnBesideAWindowCopy) {
  const std::string window = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  auto running = Start(window);
  ASSERT_TRUE(MainWindowOf(*running).has_value());
  const std::string own = Install("b", "quarvel");
  WriteAll(Path("b/quarvel.xml"),
           "<CONFIG><TApplication><FormPrincipal defoperation=\"0\" defspllitsize=\"1000\"/>"
           "</TApplication></CONFIG>");
  constexpr int kSplits = 8;
  std::vector<std::unique_ptr<Process>> splits;
  for (int k = 0; k < kSplits; ++k) {
    const std::string file = Path("f" + std::to_string(k) + ".bin");
    WriteAll(file, testing::RandomBytes(2500));
    // Each copy of a part waits a while, so that the splits overlap if they may.
    splits.push_back(std::make_unique<Process>(
        own, std::vector<std::string>{"--split", file}, dir_,
        std::map<std::string, std::string>{{"DISPLAY", testing::TestDisplay()},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"QT_QPA_PLATFORM", ""},
                                           {"XDG_RUNTIME_DIR", runtime_},
                                           {"LD_PRELOAD", QUARVEL_SLOW_COPY},
                                           {"QUARVEL_TEST_COPY_DELAY_US", "400000"},
                                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}}));
  }
  // The unfinished-split markers that stand at one moment: one at a time would be one.
  size_t together = 0;
  for (int i = 0; i < 3000; ++i) {
    size_t markers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().ends_with("._incomplete")) ++markers;
    }
    together = std::max(together, markers);
    if (together == kSplits) break;
    std::this_thread::sleep_for(5ms);
  }
  for (int k = 0; k < kSplits; ++k) {
    const auto finished = splits[k]->Wait(60s);
    EXPECT_EQ(finished.status, 0) << finished.err;
    const std::string file = Path("f" + std::to_string(k) + ".bin");
    EXPECT_EQ(ReadAll(file + "._1") + ReadAll(file + "._2") + ReadAll(file + "._3"), ReadAll(file));
    EXPECT_EQ(ReadAll(file + "._3").size(), 500u);  // by 1000, this copy's own size
  }
  EXPECT_GE(together, 2u);

  auto failing = Start(own, {"--split", Path("missing.bin")});
  const auto failed = failing->Wait(30s);
  EXPECT_EQ(failed.status, 217);
  EXPECT_NE(failed.err.find("quarvel: Unable to open file \"" + Path("missing.bin") + "\""),
            std::string::npos)
      << failed.err;
  EXPECT_TRUE(testing::QuarvelWindows(failing->pid()).empty());
  // The window copy showed nothing of it: its main window is all it has.
  EXPECT_EQ(testing::QuarvelWindows(running->pid()).size(), 1u);
}

}  // namespace
}  // namespace quarvel
