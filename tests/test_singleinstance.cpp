// One copy per executable file name and desktop: later copies end at once and touch nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>

#include "desktopdriver.h"
#include "process.h"
#include "testfiles.h"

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
    std::filesystem::copy_file(QUARVEL_PROGRAM, program);
    return program;
  }

  std::unique_ptr<Process> Start(const std::string& program, const std::vector<std::string>& args = {},
                                 bool display = true) {
    return std::make_unique<Process>(
        program, args, dir_,
        std::map<std::string, std::string>{{"DISPLAY", display ? testing::TestDisplay() : ""},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"QT_QPA_PLATFORM", ""},
                                           {"XDG_RUNTIME_DIR", runtime_}});
  }

  std::optional<testing::WindowInfo> MainWindowOf(Process& process) {
    return testing::WaitForWindow(process.pid(), testing::IsMainWindow);
  }

  std::string runtime_;
};

TEST_F(SingleInstanceTest, ALaterCopyEndsAtOnceAndTouchesNothing) {
  const std::string first = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  auto running = Start(first);
  ASSERT_TRUE(MainWindowOf(*running).has_value());

  // Same folder, no argument; then with a file while the default operation is Split;
  // then the same file name in another folder.
  WriteAll(Path("data.bin"), std::string(300000, 'd'));
  const std::string elsewhere = Install("b", "quarvel");
  for (const auto& [program, args] :
       {std::pair{first, std::vector<std::string>{}}, std::pair{first, std::vector<std::string>{Path("data.bin")}},
        std::pair{elsewhere, std::vector<std::string>{Path("data.bin")}}}) {
    auto later = Start(program, args);
    const auto finished = later->Wait(20s);
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(testing::QuarvelWindows(later->pid()).empty());
  }
  EXPECT_FALSE(Exists(Path("data.bin._1")));
  EXPECT_FALSE(Exists(Path("b/quarvel.xml")));
  EXPECT_EQ(ReadAll(Path("a/quarvel.xml")), kSplitSettings);
  EXPECT_EQ(testing::QuarvelWindows(running->pid()).size(), 1u);
}

TEST_F(SingleInstanceTest, AnotherNameRunsBesideAndAKilledCopyLeavesNoClaim) {
  auto first = Start(Install("a", "quarvel"));
  ASSERT_TRUE(MainWindowOf(*first).has_value());
  auto other = Start(Install("a", "splitter"));
  EXPECT_TRUE(MainWindowOf(*other).has_value());

  ::kill(first->pid(), SIGKILL);
  first->Wait(10s);
  auto next = Start(Path("a/quarvel"));
  EXPECT_TRUE(MainWindowOf(*next).has_value());
}

TEST_F(SingleInstanceTest, TwoCopiesStartedTogetherShowOneWindow) {
  const std::string program = Install("a", "quarvel");
  auto one = Start(program);
  auto two = Start(program);
  std::this_thread::sleep_for(4s);
  const size_t windows = testing::QuarvelWindows(one->pid()).size() + testing::QuarvelWindows(two->pid()).size();
  EXPECT_EQ(windows, 1u);
}

TEST_F(SingleInstanceTest, BytesSentToTheEndpointChangeNothingInARunningSplit) {
  const std::string program = Install("a", "quarvel");
  WriteAll(Path("a/quarvel.xml"), kSplitSettings);
  const std::string bytes = testing::RandomBytes(40 * 1000 * 1000);
  WriteAll(Path("big.bin"), bytes);
  auto split = Start(program, {Path("big.bin")}, false);
  const std::string socketPath = runtime_ + "/tuniqueinstance_quarvel@nodisplay.socket";
  int sent = 0;
  for (int i = 0; i < 400 && !Exists(Path("big.bin._400")); ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      sent += ::write(fd, "\x01garbage\xff", 9) == 9;
    }
    ::close(fd);
    std::this_thread::sleep_for(5ms);
  }
  const auto finished = split->Wait(60s);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_GT(sent, 0);
  std::string joined;
  for (int k = 1; k <= 400; ++k) joined += ReadAll(Path("big.bin._" + std::to_string(k)));
  EXPECT_EQ(joined, bytes);
}

TEST_F(SingleInstanceTest, AnEndpointThatCannotBeMadeFailsTheStart) {
  const std::string program = Install("a", "quarvel");
  ASSERT_EQ(::mkdir((runtime_ + "/tuniqueinstance_quarvel@nodisplay.lock").c_str(), 0700), 0);
  WriteAll(Path("f.bin"), "x");
  auto process = Start(program, {Path("f.bin")}, false);
  const auto finished = process->Wait(20s);
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("quarvel: Failed to create message window tuniqueinstance_quarvel.\n"),
            std::string::npos)
      << finished.err;
  EXPECT_FALSE(Exists(Path("f.bin._1")));
}

}  // namespace
}  // namespace quarvel
