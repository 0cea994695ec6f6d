// SPDX-License-Identifier: MIT
// The program in real windows on the test display, with a window manager, driven by keys.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tests/desktopdriver.h"
#include "tests/process.h"
#include "tests/testfiles.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::ReadAll;
using testing::WriteAll;

// A message bus that takes every connection and reads what it is sent, and never answers: a
// session whose bus hangs.
class SilentBus {
 public:
  explicit SilentBus(const std::string& path) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no socket at " << path << ": " << std::strerror(errno);
      return;
    }
    serving_ = std::thread([this] { Serve(); });
  }
  ~SilentBus() {
    if (serving_.joinable()) {
      (void)!::write(stop_[1], "", 1);
      serving_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  std::string Address() const { return "unix:path=" + path_; }

 private:
  void Serve() {
    std::vector<pollfd> watched{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    while (::poll(watched.data(), watched.size(), -1) >= 0 && watched[0].revents == 0) {
      std::vector<pollfd> still(watched.begin(), watched.begin() + 2);
      if (watched[1].revents & POLLIN) {
        const int taken = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0) still.push_back({taken, POLLIN, 0});
      }
      for (size_t i = 2; i < watched.size(); ++i) {
        char bytes[4096];
        if (watched[i].revents != 0 && ::read(watched[i].fd, bytes, sizeof bytes) <= 0) {
          ::close(watched[i].fd);
        } else {
          still.push_back({watched[i].fd, POLLIN, 0});
        }
      }
      watched = std::move(still);
    }
    for (size_t i = 2; i < watched.size(); ++i) ::close(watched[i].fd);
  }

  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread serving_;
};

class DesktopTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    QUARVEL_NEEDS_DISPLAY();
    TempDirTest::SetUp();
    testing::CopyProgram(Path("quarvel"));
  }
  // The program's environment on the test display; with a delay, every copying call of the
  // program waits that long first, so that a job lasts long enough to be watched.
  std::map<std::string, std::string> Environment(const std::string& copyDelayMicroseconds = "") {
    std::map<std::string, std::string> env{{"DISPLAY", testing::TestDisplay()},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"QT_QPA_PLATFORM", ""},
                                           {"XDG_RUNTIME_DIR", dir_}};
    if (!copyDelayMicroseconds.empty()) {
      env["LD_PRELOAD"] = QUARVEL_SLOW_COPY;
      env["QUARVEL_TEST_COPY_DELAY_US"] = copyDelayMicroseconds;
      env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    }
    return env;
  }
  // Runs a split of data.bin (holding `source`) into `parts` parts in its progress window,
  // and checks that it ends by itself with status 0 and parts that join to the source, which
  // it then removes.
  void SplitEndsInItsWindow(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            const std::string& source, int parts) {
    Process process(Path("quarvel"), args, dir_, env);
    const auto progress = testing::WaitForWindow(
        process.pid(), [](const testing::WindowInfo& w) { return !testing::IsMainWindow(w); }, 20s);
    EXPECT_TRUE(progress.has_value());
    const auto finished = process.Wait(60s);
    EXPECT_EQ(finished.status, 0) << finished.err;
    std::string joined;
    for (int k = 1; k <= parts; ++k) {
      const std::string part = Path("data.bin._" + std::to_string(k));
      joined += ReadAll(part);
      std::filesystem::remove(part);
    }
    EXPECT_TRUE(joined == source) << "the parts hold " << joined.size() << " bytes";
  }
  std::unique_ptr<Process> Start(const std::vector<std::string>& args = {}) {
    return std::make_unique<Process>(Path("quarvel"), args, dir_, Environment());
  }
};

TEST_F(DesktopTest, TheWindowOpensCentredAndAltF4SavesAndEnds) {
  auto process = Start();
  const auto window = testing::WaitForWindow(process->pid(), testing::IsMainWindow);
  ASSERT_TRUE(window.has_value());
  // Centred on the 1024x768 screen, give or take the frame the window manager adds.
  EXPECT_NEAR(window->x + window->width / 2, 512, 10);
  EXPECT_NEAR(window->y + window->height / 2, 384, 30);
  EXPECT_EQ(testing::Sh("xprop -id " + window->id + " _NET_WM_STATE").find("HIDDEN"),
            std::string::npos);
  EXPECT_FALSE(testing::Exists(Path("quarvel.xml")));
  testing::PressKeys(*window, "alt+F4");
  const auto finished = process->Wait(20s);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(
      ReadAll(Path("quarvel.xml")),
      "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal defoperation=\"0\" "
      "defspllitsize=\"695000\"/></TApplication>\r\n</CONFIG>\r\n");
}

// What the window starts (the update link's browser) gets the environment the program was
// started with, not the platform list the program gave Qt, nor what hid from Qt a session
// bus that does not answer.
TEST_F(DesktopTest, TheUpdateLinkStartsTheBrowserInTheProgramsOwnEnvironment) {
  SilentBus bus(Path("bus"));
  ASSERT_EQ(::mkdir(Path("bin").c_str(), 0755), 0);
  WriteAll(Path("bin/xdg-open"), "#!/bin/sh\nenv > \"" + Path("opened") + ".tmp\" && mv \"" +
                                     Path("opened") + ".tmp\" \"" + Path("opened") + "\"\n");
  ASSERT_EQ(::chmod(Path("bin/xdg-open").c_str(), 0755), 0);
  Process process(Path("quarvel"), {}, dir_,
                  {{"DISPLAY", testing::TestDisplay()},
                   {"WAYLAND_DISPLAY", ""},
                   {"QT_QPA_PLATFORM", ""},
                   {"XDG_CURRENT_DESKTOP", ""},
                   {"PATH", Path("bin") + ":" + ::getenv("PATH")},
                   {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                   {"XDG_RUNTIME_DIR", dir_}});
  const auto window = testing::WaitForWindow(process.pid(), testing::IsMainWindow);
  ASSERT_TRUE(window.has_value());
  // Through the Split page to the tabs, the About page, its link, and follow it.
  testing::PressKeys(*window, "Tab Tab Tab Tab Tab Tab Right Right Right Tab Return");
  for (int i = 0; i < 100 && !testing::Exists(Path("opened")); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  const std::string environment = ReadAll(Path("opened"));
  EXPECT_NE(environment.find("DISPLAY="), std::string::npos) << environment;
  EXPECT_EQ(environment.find("QT_QPA_PLATFORM"), std::string::npos) << environment;
  EXPECT_NE(("\n" + environment).find("\nDBUS_SESSION_BUS_ADDRESS=" + bus.Address() + "\n"),
            std::string::npos)
      << environment;
  testing::PressKeys(*window, "alt+F4");
  EXPECT_EQ(process.Wait(20s).status, 0);
}

// "Open with" a large file: after about a second of work a small window shows the file, how
// far the split is and a Cancel, which stops it with no part left behind and status 217.
// A short job shows nothing.
TEST_F(DesktopTest, ASlowOpenWithShowsItsProgressAndCancelStopsIt) {
  WriteAll(Path("quarvel.xml"),
           "<CONFIG><TApplication><FormPrincipal defoperation=\"0\" defspllitsize=\"16M\"/>"
           "</TApplication></CONFIG>");
  WriteAll(Path("disk.img"), std::string(64 << 20, 'd'));
  const auto slowly = [&](const std::string& file) {
    return std::make_unique<Process>(Path("quarvel"), std::vector<std::string>{file}, dir_,
                                     Environment("400000"));
  };
  auto process = slowly(Path("disk.img"));
  const auto progress = testing::WaitForWindow(
      process->pid(), [](const testing::WindowInfo& w) { return !testing::IsMainWindow(w); }, 10s);
  ASSERT_TRUE(progress.has_value());
  EXPECT_NE(testing::Sh("xdotool getwindowname " + progress->id).find("Quarvel"),
            std::string::npos);
  testing::PressKeys(*progress, "Escape");
  const auto finished = process->Wait(30s);
  EXPECT_EQ(finished.status, 217) << finished.err;
  for (int k = 1; k <= 4; ++k)
    EXPECT_FALSE(testing::Exists(Path("disk.img._" + std::to_string(k))));

  // Under a second: no window at all, and the job is done.
  WriteAll(Path("small.img"), std::string(1 << 20, 's'));
  process = slowly(Path("small.img"));
  const auto finishedSmall = process->Wait(30s);
  EXPECT_EQ(finishedSmall.status, 0) << finishedSmall.err;
  EXPECT_EQ(ReadAll(Path("small.img._1")).size(), size_t{1} << 20);
}

// "Open with" on the first part of a run that lost a part, with Merge the stored default: the
// lost part is rebuilt from the run's recovery set into the joined file, and a box says so
// once the file is there.
TEST_F(DesktopTest, OpenWithRebuildsALostPartAndSaysSoInABox) {
  WriteAll(Path("quarvel.xml"),
           "<CONFIG><TApplication><FormPrincipal defoperation=\"1\" defspllitsize=\"1M\"/>"
           "</TApplication></CONFIG>");
  const std::string bytes = testing::RandomBytes(3 * 100000 + 7);
  WriteAll(Path("data.bin"), bytes);
  Process split(Path("quarvel"), {"--split", "-b", "100000", "--recovery=1", Path("data.bin")},
                dir_, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", dir_}});
  ASSERT_EQ(split.Wait(30s).status, 0);
  ASSERT_EQ(::unlink(Path("data.bin").c_str()), 0);
  ASSERT_EQ(::unlink(Path("data.bin._2").c_str()), 0);
  auto process = Start({Path("data.bin._1")});
  const auto box = testing::WaitForWindow(
      process->pid(), [](const testing::WindowInfo& w) { return !testing::IsMainWindow(w); });
  ASSERT_TRUE(box.has_value());
  EXPECT_TRUE(ReadAll(Path("data.bin")) == bytes);
  testing::PressKeys(*box, "Return");
  EXPECT_EQ(process->Wait(20s).status, 0);
  EXPECT_FALSE(testing::Exists(Path("data.bin._2")));  // rebuilt into the file, not beside it
}

// Started from a terminal, the window still asks in its own boxes: the question that closing
// it during a split asks is a box on the display, not a prompt on the terminal behind it.
TEST_F(DesktopTest, TheWindowAsksInABoxEvenWhenStartedFromATerminal) {
  WriteAll(Path("quarvel.xml"),
           "<CONFIG><TApplication><FormPrincipal defoperation=\"2\" defspllitsize=\"1M\"/>"
           "</TApplication></CONFIG>");
  WriteAll(Path("big"), std::string(32 << 20, 'b'));
  const std::map<std::string, std::string> env = Environment("300000");
  // script(1) gives the program a terminal as its standard input.
  Process terminal("/usr/bin/script", {"-qec", "'" + Path("quarvel") + "'", "/dev/null"}, dir_,
                   env);
  std::string pid;
  for (int i = 0; i < 100 && pid.empty(); ++i) {
    pid = testing::Sh("pgrep -f '^" + Path("quarvel") + "$' | head -1");
    if (pid.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(pid.empty());
  const int program = std::atoi(pid.c_str());
  const auto window = testing::WaitForWindow(program, testing::IsMainWindow);
  ASSERT_TRUE(window.has_value());
  // A later start's file lands on the Split page as a drop does; Enter splits it.
  Process later(Path("quarvel"), {Path("big")}, dir_, env);
  EXPECT_EQ(later.Wait(20s).status, 0);
  testing::PressKeys(*window, "Return");
  // Closed while the split runs: its first part is being written.
  for (int i = 0; i < 100 && !testing::Exists(Path("big._1")); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(testing::Exists(Path("big._1")));
  testing::PressKeys(*window, "alt+F4");
  const auto box = testing::WaitForWindow(
      program, [](const testing::WindowInfo& w) { return !testing::IsMainWindow(w); }, 10s);
  ASSERT_TRUE(box.has_value());
  testing::PressKeys(*box, "alt+y");
  EXPECT_EQ(terminal.Wait(30s).status, 0);
  EXPECT_FALSE(testing::Exists(Path("big._1")));
}

// Qt waits for ever on a session bus that takes the connection and never answers (in its
// accessibility bridge, once the progress window is named). Such a bus counts as none: the
// job goes on, in its window, and ends by itself. Both ways a job runs without the main
// window: "Open with", and a script's explicit split with a display at hand.
TEST_F(DesktopTest, ASessionBusThatNeverAnswersCountsAsNone) {
  SilentBus bus(Path("bus"));
  WriteAll(Path("quarvel.xml"),
           "<CONFIG><TApplication><FormPrincipal defoperation=\"0\" defspllitsize=\"1000\"/>"
           "</TApplication></CONFIG>");
  const std::string source = testing::RandomBytes(8000);
  WriteAll(Path("data.bin"), source);
  for (const auto& args :
       {std::vector<std::string>{Path("data.bin")},
        std::vector<std::string>{"--desktop", "--split", "-b", "1000", Path("data.bin")}}) {
    SCOPED_TRACE(args.front());
    std::map<std::string, std::string> env = Environment("400000");
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.Address();
    SplitEndsInItsWindow(args, env, source, 8);
    EXPECT_FALSE(testing::Exists(Path("data.bin._9")));
  }
}

// The same for the accessibility bus, a second bus that the session bus, the environment
// or the display names: Qt waits for ever on it too.
TEST_F(DesktopTest, AnAccessibilityBusThatNeverAnswersCountsAsNone) {
  const std::string launcher = "/usr/libexec/at-spi-bus-launcher";
  if (::access(launcher.c_str(), X_OK) != 0) GTEST_SKIP() << "at-spi2-core is missing";
  SilentBus silent(Path("silent"));
  // A session bus of its own that answers.
  Process session("/usr/bin/dbus-daemon",
                  {"--session", "--nofork", "--address=unix:path=" + Path("session")}, dir_,
                  {{"DISPLAY", ""}});
  for (int i = 0; i < 100 && !testing::Exists(Path("session")); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(testing::Exists(Path("session")));
  const std::string sessionAddress = "unix:path=" + Path("session");
  WriteAll(Path("quarvel.xml"),
           "<CONFIG><TApplication><FormPrincipal defoperation=\"0\" defspllitsize=\"1000\"/>"
           "</TApplication></CONFIG>");
  const std::string source = testing::RandomBytes(5000);
  WriteAll(Path("data.bin"), source);
  const auto splitEnds = [&](const std::map<std::string, std::string>& more) {
    std::map<std::string, std::string> env = Environment("400000");
    env["DBUS_SESSION_BUS_ADDRESS"] = sessionAddress;
    // Qt goes to the accessibility bus the session bus names only when a screen reader
    // wants it.
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    for (const auto& [k, v] : more) env[k] = v;
    SplitEndsInItsWindow({Path("data.bin")}, env, source, 5);
  };
  {
    SCOPED_TRACE("AT_SPI_BUS_ADDRESS");
    splitEnds({{"AT_SPI_BUS_ADDRESS", silent.Address()}});
  }
  {
    SCOPED_TRACE("the display's AT_SPI_BUS");
    testing::Sh("xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS '" + silent.Address() + "'");
    struct Unset {
      ~Unset() { testing::Sh("xprop -root -remove AT_SPI_BUS"); }
    } unset;
    ASSERT_NE(testing::Sh("xprop -root AT_SPI_BUS").find(Path("silent")), std::string::npos);
    splitEnds({});
  }
  {
    SCOPED_TRACE("org.a11y.Bus");
    // The accessibility bus's own launcher, whose bus then stops: it still takes connections.
    Process bridge(
        launcher, {"--launch-immediately"}, dir_,
        {{"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", sessionAddress}, {"XDG_RUNTIME_DIR", dir_}});
    std::string address;
    for (int i = 0; i < 100 && address.find(Path("at-spi")) == std::string::npos; ++i) {
      address = testing::Sh("DBUS_SESSION_BUS_ADDRESS='" + sessionAddress +
                            "' timeout 5 dbus-send --session --print-reply --dest=org.a11y.Bus "
                            "/org/a11y/bus org.a11y.Bus.GetAddress");
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(address.find(Path("at-spi")), std::string::npos) << address;
    const std::string bus =
        testing::Sh("pgrep -P " + std::to_string(bridge.pid()) + " dbus-daemon");
    ASSERT_FALSE(bus.empty());
    const pid_t stopped = std::atoi(bus.c_str());
    struct End {
      pid_t pid;
      ~End() { ::kill(pid, SIGKILL); }
    } end{stopped};
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    splitEnds({});
  }
}

TEST_F(DesktopTest, AStartupFailureShowsOnlyTheErrorBox) {
  const std::string bad =
      "<CONFIG><TApplication><FormPrincipal defoperation=\"abc\"/></TApplication></CONFIG>";
  // OK (Return) or Cancel (Escape): the start failed either way.
  for (const auto& [key, status] : {std::pair<std::string, int>{"Return", 217}, {"Escape", 217}}) {
    SCOPED_TRACE(key);
    WriteAll(Path("quarvel.xml"), bad);
    auto process = Start();
    const auto box = testing::WaitForWindow(
        process->pid(), [](const testing::WindowInfo& w) { return !testing::IsMainWindow(w); });
    ASSERT_TRUE(box.has_value());
    for (const auto& w : testing::QuarvelWindows(process->pid()))
      EXPECT_FALSE(testing::IsMainWindow(w));
    testing::PressKeys(*box, key);
    EXPECT_EQ(process->Wait(20s).status, status);
    EXPECT_EQ(ReadAll(Path("quarvel.xml")), bad);
  }
}

// Installed where its folder is not writable (system-wide), the program keeps its
// settings in the user's config folder: closing the window saves them there and ends.
TEST_F(DesktopTest, AReadOnlyInstallSavesInTheUsersConfigFolder) {
  ASSERT_EQ(::mkdir(Path("config").c_str(), 0700), 0);
  std::vector<std::string> args;
  std::string program = Path("quarvel");
  if (::geteuid() == 0) {
    // Root writes everywhere: act as a throwaway user to whom the folder is read-only.
    ASSERT_EQ(std::system(("chown -R 54321:54321 " + Path("config")).c_str()), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    args = {"--reuid=54321", "--regid=54321", "--clear-groups", program};
    program = "/usr/bin/setpriv";
  } else {
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  }
  Process process(program, args, Path("config"),
                  {{"DISPLAY", testing::TestDisplay()},
                   {"WAYLAND_DISPLAY", ""},
                   {"QT_QPA_PLATFORM", ""},
                   {"XDG_RUNTIME_DIR", ""},
                   {"HOME", Path("config")},
                   {"XDG_CONFIG_HOME", Path("config")},
                   {"LSAN_OPTIONS", testing::LeakOptionsIn(dir_)}});
  const auto window = testing::WaitForWindow(process.pid(), testing::IsMainWindow);
  ASSERT_TRUE(window.has_value());
  testing::PressKeys(*window, "alt+F4");
  const auto finished = process.Wait(20s);
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_FALSE(testing::Exists(Path("quarvel.xml")));
  EXPECT_EQ(
      ReadAll(Path("config/quarvel/quarvel.xml")),
      "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal defoperation=\"0\" "
      "defspllitsize=\"695000\"/></TApplication>\r\n</CONFIG>\r\n");
}

}  // namespace
}  // namespace quarvel
