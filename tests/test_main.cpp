// SPDX-License-Identifier: MIT
// The program run from a script: no display, a file argument and the stored default
// operation, each run in a folder of its own with its own copy of the executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "engine/naming.h"
#include "engine/par2packets.h"
#include "engine/recovery.h"
#include "engine/translate.h"
#include "generated/version.h"
#include "generated/window_identity.h"
#include "tests/process.h"
#include "tests/testfiles.h"

namespace quarvel {
namespace {

using testing::Exists;
using testing::Finished;
using testing::Process;
using testing::ReadAll;
using testing::WriteAll;

std::string Settings(const std::string& operation, const std::string& splitSize) {
  return "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal defoperation=\"" +
         operation + "\" defspllitsize=\"" + splitSize + "\"/></TApplication>\r\n</CONFIG>\r\n";
}

class CommandLineTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    program_ = Path("quarvel");
    testing::CopyProgram(program_);
  }

  // Runs the copy with the stored settings; the settings file must come out unchanged.
  // `env` replaces variables of the script's environment, which has no display.
  Finished Run(const std::string& operation, const std::string& splitSize,
               const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
    const std::string settings = Settings(operation, splitSize);
    WriteAll(Path("quarvel.xml"), settings);
    std::map<std::string, std::string> vars{{"DISPLAY", ""},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"QT_QPA_PLATFORM", ""},
                                            {"XDG_RUNTIME_DIR", dir_}};
    for (const auto& [k, v] : env) vars[k] = v;
    Process process(program_, args, dir_, vars);
    const Finished finished = process.Wait();
    EXPECT_EQ(ReadAll(Path("quarvel.xml")), settings);
    return finished;
  }

  std::string program_;
};

TEST_F(CommandLineTest, SplitByTheStoredSplitSize) {
  struct Row {
    size_t size;
    std::string splitSize;
    std::vector<size_t> parts;
  };
  const std::vector<Row> rows = {
      {1000000, "695000", {695000, 305000}},
      {3 * 4096, "4096", {4096, 4096, 4096}},
      {0, "695000", {0}},
      {10, "$10", {10}},
      // Beyond 32 bits, and with a unit, as the Configurations page takes them.
      {10, "3000000000", {10}},
      {2500, "1K", {1024, 1024, 452}},
      {2500, "2kB", {2000, 500}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string source = Path("report.pdf");
    const std::string bytes = testing::RandomBytes(row.size);
    WriteAll(source, bytes);
    const Finished finished = Run("0", row.splitSize, {source});
    EXPECT_EQ(finished.status, 0) << finished.err;
    std::string joined;
    for (size_t k = 1; k <= row.parts.size(); ++k) {
      const std::string part = ReadAll(source + "._" + std::to_string(k));
      EXPECT_EQ(part.size(), row.parts[k - 1]);
      joined += part;
      ::unlink((source + "._" + std::to_string(k)).c_str());
    }
    EXPECT_EQ(joined, bytes);
    EXPECT_FALSE(Exists(source + "._" + std::to_string(row.parts.size() + 1)));
  }
}

// "Open with" splits as the Configurations page chose: the parts named as 7-Zip names
// volumes, no checksum file, and a PAR2 set that par2 verifies.
TEST_F(CommandLineTest, OpenWithSplitsAsTheStoredChoicesSay) {
  const std::string settings =
      "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal defchecksum=\"none\" "
      "defnaming=\"001\" defoperation=\"0\" defrecovery=\"1\" defspllitsize=\"1000\"/>"
      "</TApplication>\r\n</CONFIG>\r\n";
  WriteAll(Path("quarvel.xml"), settings);
  const std::string bytes = testing::RandomBytes(2500);
  WriteAll(Path("f"), bytes);
  Process process(program_, {Path("f")}, dir_,
                  {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", dir_}});
  const Finished split = process.Wait();
  ASSERT_EQ(split.status, 0) << split.err;
  EXPECT_EQ(ReadAll(Path("f.001")) + ReadAll(Path("f.002")) + ReadAll(Path("f.003")), bytes);
  EXPECT_FALSE(Exists(Path("f._1")));
  EXPECT_FALSE(Exists(Path("f.sfv")));
  Process verify("/bin/sh", {"-c", "par2 verify -q -q f.par2"}, dir_, {});
  EXPECT_EQ(verify.Wait().status, 0);
  EXPECT_EQ(ReadAll(Path("quarvel.xml")), settings);
  // A value no version writes is refused, naming it, before anything is split.
  WriteAll(Path("quarvel.xml"), std::string(settings).replace(settings.find("001"), 3, "01"));
  WriteAll(Path("g"), bytes);
  Process refused(program_, {Path("g")}, dir_,
                  {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", dir_}});
  const Finished bad = refused.Wait();
  EXPECT_EQ(bad.status, 217);
  EXPECT_NE(bad.err.find("\"01\""), std::string::npos) << bad.err;
  EXPECT_FALSE(Exists(Path("g.001")));
}

TEST_F(CommandLineTest, SplitFailuresEndWith217AndWriteNothing) {
  WriteAll(Path("f.bin"), std::string(5000, 'x'));
  struct Row {
    std::string file, splitSize, message;
  };
  const std::vector<Row> rows = {
      {Path("missing.bin"), "695000", "Unable to open file \"" + Path("missing.bin") + "\"."},
      {Path("f.bin"), "0", "The split size must be at least 1 byte."},
      {Path("f.bin"), "abc", "\"abc\" is an invalid integer."},
      {Path("f.bin"), "10XB", "\"10XB\" is an invalid integer."},
      {Path("f.bin"), "-5", "The split size must be at least 1 byte."},
      // A FIFO has no size to read and is never waited on.
      {Path("fifo"), "695000", "Unable to open file \"" + Path("fifo") + "\"."},
      // A file whose size reads as 0 but which has content.
      {Path("version"), "10",
       "Unable to split file \"" + Path("version") +
           "\": it holds more than its 1 parts of 10 bytes took; it grew during the split, or its "
           "size reads short."},
  };
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/proc/version", Path("version").c_str()), 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.splitSize);
    const Finished finished = Run("0", row.splitSize, {row.file});
    EXPECT_EQ(finished.status, 217);
    EXPECT_NE(finished.err.find("quarvel: " + row.message + "\n"), std::string::npos)
        << finished.err;
    if (row.file != Path("version")) {
      EXPECT_FALSE(Exists(row.file + "._1"));
    }
  }
}

// The explicit verbs name the system's reason for every failure, creating and locking
// included; the bare form keeps its text. A name's control characters reach no terminal.
TEST_F(CommandLineTest, ExplicitVerbsSayWhyAndNamesComeOutEscaped) {
  WriteAll(Path("f"), "0123456789");
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("f._1").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("g").c_str(), 0700), 0);
  WriteAll(Path("g/f"), "0123456789");
  ASSERT_EQ(::mkdir(Path("g/f._1").c_str(), 0700), 0);
  WriteAll(Path("h"), "0123456789");
  WriteAll(Path("h._1"), "held");
  const int held = ::open(Path("h._1").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{"--split", "-b", "5", Path("f")},
       "Unable to create file \"" + Path("f._1") + "\": it is a symbolic link."},
      {{Path("f")}, "Unable to create file \"" + Path("f._1") + "\"."},
      {{"--split", "-b", "5", Path("g/f")},
       "Unable to create file \"" + Path("g/f._1") + "\": Is a directory."},
      {{"--split", "-b", "5", Path("h")},
       "Unable to create file \"" + Path("h._1") + "\": locked by another program."},
      {{"--merge", Path("none._1")},
       "Unable to open file \"" + Path("none._1") + "\": No such file or directory."},
      {{"--merge", Path("a\033[2Jb\n._1")},
       "Unable to open file \"" + Path("a\\033[2Jb\\n._1") + "\": No such file or directory."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const Finished finished = Run("0", "5", row.args);
    EXPECT_EQ(finished.status, 217);
    EXPECT_NE(finished.err.find("quarvel: " + row.message + "\n"), std::string::npos)
        << finished.err;
  }
  ::close(held);
  // Nor does a mistake on the command line print what it quotes raw.
  const Finished mistaken = Run("0", "5", {"--split", "-b", "t\033]0;title\007", Path("f")});
  EXPECT_EQ(mistaken.status, 2);
  EXPECT_NE(mistaken.err.find("t\\033]0;title\\a"), std::string::npos) << mistaken.err;
  EXPECT_EQ(mistaken.err.find('\033'), std::string::npos) << mistaken.err;
  const std::string name = Path("t\033]0;title\007");
  WriteAll(name, "0123456789");
  const Finished finished = Run("0", "5", {"--split", "-v", name});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out, "creating file '" + Path("t\\033]0;title\\a._1") + "'\ncreating file '" +
                              Path("t\\033]0;title\\a._2") + "'\ncreating file '" +
                              Path("t\\033]0;title\\a.sfv") + "'\n");
}

// A display that is named but cannot be reached (a forwarding that ended, sudo, cron) or a
// platform that does not exist: a file operation runs as it would without a display, and
// a window that cannot be shown ends with status 1 and one line, never an abort.
TEST_F(CommandLineTest, AnUnreachableDisplayFallsBackToTheScriptBehaviour) {
  const std::vector<std::map<std::string, std::string>> rows = {
      {{"DISPLAY", ":1999"}},
      {{"DISPLAY", ":1999"}, {"WAYLAND_DISPLAY", "wayland-99"}},
      {{"QT_QPA_PLATFORM", "bogus"}}};
  const std::string source = Path("r.bin");
  WriteAll(source, std::string(12, 'r'));
  for (const auto& env : rows) {
    SCOPED_TRACE(env.begin()->second);
    Finished finished = Run("0", "5", {source}, env);
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(ReadAll(source + "._1") + ReadAll(source + "._2") + ReadAll(source + "._3"),
              std::string(12, 'r'));
    ::unlink((source + "._1").c_str());

    finished = Run("0", "5", {}, env);
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err,
              "quarvel: needs a graphical desktop to show its window, and none could be reached\n");
  }
}

// The window module is looked for beside the program whatever the program is called: a
// colon or a backslash in a file name is part of the name, not a delimiter.
TEST_F(CommandLineTest, TheWindowModuleIsFoundBesideAProgramOfAnyName) {
  program_ = Path("quarvel:2\\b");  // beside the module the fixture put here
  std::filesystem::copy_file(QUARVEL_PROGRAM, program_);
  const Finished finished = Run("0", "5", {}, {{"DISPLAY", ":1999"}});
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.err,
            "quarvel: needs a graphical desktop to show its window, and none could be reached\n");
}

// The window module is used only when it was built from this program's headers; one that
// is missing, is no module, or comes from another build is named as such, with status 1,
// and never taken for a missing display.
TEST_F(CommandLineTest, OnlyTheWindowModuleOfThisBuildIsUsed) {
  const std::string module = Path("quarvel-window.so");
  const std::string bytes = ReadAll(module);
  const std::string identity = QUARVEL_WINDOW_IDENTITY;
  const size_t at = bytes.find(identity);
  ASSERT_NE(at, std::string::npos);
  std::string foreign = bytes;
  foreign.replace(at, identity.size(),
                  std::string(identity.size(), identity[0] == 'f' ? 'e' : 'f'));
  const std::string quoted = "\"" + module + "\"";
  struct Row {
    std::string name;
    std::function<void()> prepare;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"another build's", [&] { WriteAll(module, foreign); },
       "quarvel: the window module " + quoted + " was built for another version of Quarvel\n"},
      {"missing", [&] { ::unlink(module.c_str()); },
       "quarvel: the window module " + quoted + " cannot be loaded: " + module +
           ": cannot open shared object file: No such file or directory\n"},
      {"no module", [&] { WriteAll(module, std::string(4096, 'x')); },
       "quarvel: the window module " + quoted + " cannot be loaded: " + module +
           ": invalid ELF header\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    Finished finished = Run("0", "4", {}, {{"DISPLAY", ":1999"}});
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err, row.message);
    // A box that cannot be shown becomes a line, as without a display.
    WriteAll(Path("f"), "0123456789");
    finished = Run("0", "4", {Path("missing")}, {{"DISPLAY", ":1999"}});
    EXPECT_EQ(finished.status, 217);
    EXPECT_EQ(finished.err,
              row.message + "quarvel: Unable to open file \"" + Path("missing") + "\".\n");
  }
  WriteAll(module, bytes);
  const Finished finished = Run("0", "4", {}, {{"DISPLAY", ":1999"}});
  EXPECT_EQ(finished.err,
            "quarvel: needs a graphical desktop to show its window, and none could be reached\n");
}

// Where the program cannot read its own path (no /proc, as in a chroot or a container), it
// loads no module and takes no settings from the current folder, where anyone may have put
// a library or a settings file: the user's own settings folder, and a message.
TEST_F(CommandLineTest, WithoutItsOwnPathNothingComesFromTheCurrentFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace without /proc needs root";
  ASSERT_EQ(::mkdir(Path("cwd").c_str(), 0755), 0);
  std::filesystem::copy_file(Path("quarvel-window.so"), Path("cwd/quarvel-window.so"));
  WriteAll(Path("cwd/.xml"), "planted");
  WriteAll(Path("cwd/quarvel.xml"), "planted");
  WriteAll(Path("cwd/f"), "0123456789");
  const auto withoutProc = [&](const std::string& args) {
    // An empty /proc, but for what the sanitizers of the test build read their options from;
    // LeakSanitizer, which needs the process's maps from it, is off.
    Process process("/usr/bin/unshare",
                    {"-m", "sh", "-c",
                     "mount -t tmpfs none /proc && mkdir /proc/self && "
                     "printf 'ASAN_OPTIONS=detect_leaks=0\\0' > /proc/self/environ && "
                     "cd \"$1\" && exec \"$0\" " +
                         args,
                     program_, Path("cwd")},
                    dir_,
                    {{"DISPLAY", ":1999"},
                     {"WAYLAND_DISPLAY", ""},
                     {"XDG_RUNTIME_DIR", dir_},
                     {"HOME", Path("home")},
                     {"XDG_CONFIG_HOME", Path("home/config")}});
    return process.Wait();
  };
  Finished finished = withoutProc("");
  EXPECT_EQ(finished.status, 1);
  EXPECT_NE(finished.err.find("quarvel: the window module cannot be loaded: the program's own "
                              "path cannot be read (/proc/self/exe)\n"),
            std::string::npos)
      << finished.err;
  EXPECT_EQ(finished.err.find("needs a graphical desktop"), std::string::npos) << finished.err;
  // The settings of the user's own folder (none yet: the defaults), not the planted ones.
  finished = withoutProc("--split f");
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("cwd/f._1")), "0123456789");
  EXPECT_EQ(ReadAll(Path("cwd/.xml")), "planted");
  EXPECT_EQ(ReadAll(Path("cwd/quarvel.xml")), "planted");
}

// Root run with another user's HOME (as sudo -E gives it) leaves nothing of root's in that
// home: not the guard's folder, not the settings folder; root's own places take them.
TEST_F(CommandLineTest, RootCreatesNothingInAnotherUsersHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root run needs root";
  ASSERT_EQ(::mkdir(Path("user").c_str(), 0755), 0);
  ASSERT_EQ(::chown(Path("user").c_str(), 54321, 54321), 0);
  WriteAll(Path("f"), "0123456789");
  Process process(program_, {"--split", Path("f")}, dir_,
                  {{"DISPLAY", ""},
                   {"WAYLAND_DISPLAY", ""},
                   {"XDG_RUNTIME_DIR", ""},
                   {"XDG_CACHE_HOME", ""},
                   {"XDG_CONFIG_HOME", Path("user/.config")},
                   {"HOME", Path("user")}});
  const Finished finished = process.Wait();
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(Exists(Path("f._1")));
  EXPECT_TRUE(std::filesystem::is_empty(Path("user")));
  // Nor does it make a home that is not there yet, under a folder that is root's.
  Process unborn(program_, {"--split", Path("f")}, dir_,
                 {{"DISPLAY", ""},
                  {"WAYLAND_DISPLAY", ""},
                  {"XDG_RUNTIME_DIR", ""},
                  {"XDG_CACHE_HOME", ""},
                  {"XDG_CONFIG_HOME", ""},
                  {"HOME", Path("home/new")}});
  EXPECT_EQ(unborn.Wait().status, 0);
  EXPECT_FALSE(Exists(Path("home/new")));
}

// The user's own earlier outputs are replaced even when read-only: parts that took a
// read-only source's bits, and a joined file made read-only. Run as a throwaway user when
// the tests run as root, who may write any file.
TEST_F(CommandLineTest, ReadOnlyOutputsOfTheUsersOwnAreReplaced) {
  const bool root = ::geteuid() == 0;
  const std::string user = Path("u");
  ASSERT_EQ(::mkdir(user.c_str(), 0700), 0);
  if (root) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    ASSERT_EQ(::chown(user.c_str(), 54321, 54321), 0);
  }
  const auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    std::string program = program_;
    if (root) {
      all.insert(all.begin(), {"--reuid=54321", "--regid=54321", "--clear-groups", program_});
      program = "/usr/bin/setpriv";
    }
    Process process(program, all, user,
                    {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", user}});
    return process.Wait();
  };
  const std::string bytes = testing::RandomBytes(10);
  WriteAll(user + "/f", bytes);
  ASSERT_EQ(::chmod((user + "/f").c_str(), 0400), 0);
  ASSERT_EQ(::mkdir((user + "/out").c_str(), 0700), 0);
  if (root) {
    ASSERT_EQ(::chown((user + "/f").c_str(), 54321, 54321), 0);
    ASSERT_EQ(::chown((user + "/out").c_str(), 54321, 54321), 0);
  }
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    Finished finished = run({"--split", "-b", "4", "f"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    struct stat part {};
    ASSERT_EQ(::stat((user + "/f._1").c_str(), &part), 0);
    EXPECT_EQ(part.st_mode & 0777, 0400u);
    finished = run({"--merge", "-o", "out", "f._1"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(ReadAll(user + "/out/f") == bytes);
    ASSERT_EQ(::chmod((user + "/out/f").c_str(), 0400), 0);
  }
  // A folder the user may not write is refused for what it is, not for what the retry for a
  // read-only file of theirs found.
  ASSERT_EQ(::mkdir((user + "/ro").c_str(), 0555), 0);
  const Finished finished = run({"--split", "-b", "4", "-o", "ro", "f"});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("._incomplete\": Permission denied.\n"), std::string::npos)
      << finished.err;
}

// An account without a usable home or runtime folder (a service account, a home on a
// drive that is not there) still splits by the explicit verb, without the guard; the bare
// form, which needs the guard, says which folder it could not use.
TEST_F(CommandLineTest, AnAccountWithoutAHomeStillRunsTheExplicitVerbs) {
  if (::geteuid() != 0) GTEST_SKIP() << "an account without a home needs root to borrow";
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  const std::string user = Path("u");
  ASSERT_EQ(::mkdir(user.c_str(), 0700), 0);
  ASSERT_EQ(::chown(user.c_str(), 54321, 54321), 0);
  WriteAll(user + "/f", "0123456789");
  ASSERT_EQ(::chown((user + "/f").c_str(), 54321, 54321), 0);
  const auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--reuid=54321", "--regid=54321", "--clear-groups", program_};
    all.insert(all.end(), args.begin(), args.end());
    Process process("/usr/bin/setpriv", all, user,
                    {{"DISPLAY", ""},
                     {"WAYLAND_DISPLAY", ""},
                     {"XDG_RUNTIME_DIR", ""},
                     {"XDG_CACHE_HOME", ""},
                     {"HOME", "/nonexistent"}});
    return process.Wait();
  };
  Finished finished = run({"--split", "-b", "5", "f"});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(user + "/f._2"), "56789");
  finished = run({"f"});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("quarvel: Failed to create message window tuniqueinstance_quarvel: "
                              "no folder of this user's is at hand for it"),
            std::string::npos)
      << finished.err;
}

// Root's merge into a user's folder replaces the user's file with one that is still the
// user's, owner and group, so that they can go on using it.
TEST_F(CommandLineTest, RootReplacingAUsersFileKeepsItTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root run needs root";
  const std::string user = Path("u");
  ASSERT_EQ(::mkdir(user.c_str(), 0755), 0);
  ASSERT_EQ(::chown(user.c_str(), 54321, 54322), 0);
  WriteAll(user + "/x", "the user's x");
  ASSERT_EQ(::chown((user + "/x").c_str(), 54321, 54322), 0);
  WriteAll(Path("x._1"), "root's");
  WriteAll(Path("x._2"), " x");
  const Finished finished = Run("0", "10", {"--merge", "-o", user, Path("x._1")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(user + "/x"), "root's x");
  struct stat st {};
  ASSERT_EQ(::stat((user + "/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 54321u);
  EXPECT_EQ(st.st_gid, 54322u);

  // Nor does root's split remove the user's files beside its parts: the tail of the user's
  // earlier run (just above the new last part, a merge would join it: the split is refused
  // and writes nothing), and their checksum file of it (which a merge would read: refused).
  WriteAll(user + "/y", "0123456789");
  ASSERT_EQ(std::system(("cd " + user +
                         " && printf 0123 > y._3 && sha256sum y._3 > y.sha256 && "
                         "chown 54321:54322 y._3 y.sha256")
                            .c_str()),
            0);
  const std::string sums = ReadAll(user + "/y.sha256");
  EXPECT_EQ(Run("0", "5", {"--split", user + "/y"}).status, 217);
  EXPECT_FALSE(Exists(user + "/y._1"));
  EXPECT_EQ(ReadAll(user + "/y._3"), "0123");
  ASSERT_EQ(::unlink((user + "/y._3").c_str()), 0);
  EXPECT_EQ(Run("0", "5", {"--split", user + "/y"}).status, 217);
  EXPECT_FALSE(Exists(user + "/y._1"));
  EXPECT_EQ(ReadAll(user + "/y.sha256"), sums);
  ASSERT_EQ(::rename((user + "/y.sha256").c_str(), (user + "/sums").c_str()), 0);
  EXPECT_EQ(Run("0", "5", {"--split", user + "/y"}).status, 0);
  EXPECT_EQ(ReadAll(user + "/y._2"), "56789");
  EXPECT_EQ(ReadAll(user + "/sums"), sums);
}

// Without a runtime folder, the guard's folder in the user's cache: one of the user's own
// left open is made private; one of another user's is passed over for the user's own home.
TEST_F(CommandLineTest, TheGuardsFolderIsMadePrivateOrPassedOver) {
  WriteAll(Path("f"), "0123456789");
  std::filesystem::create_directories(Path("cache/quarvel"));
  ASSERT_EQ(::chmod(Path("cache/quarvel").c_str(), 0755), 0);
  Finished finished = Run("0", "4", {"--split", Path("f")},
                          {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", Path("cache")}});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(Exists(Path("f._3")));
  struct stat st {};
  ASSERT_EQ(::stat(Path("cache/quarvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (::geteuid() != 0) return;  // another user's folder needs root to make
  std::filesystem::create_directories(Path("other/quarvel"));
  ASSERT_EQ(::chown(Path("other/quarvel").c_str(), 54321, 54321), 0);
  ::unlink(Path("f._3").c_str());
  finished = Run("0", "4", {"--split", Path("f")},
                 {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", Path("other")}});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(Exists(Path("f._3")));
  EXPECT_TRUE(std::filesystem::is_empty(Path("other/quarvel")));
}

// The NAME.crc that other graphical splitters leave beside a .001 run ("filename=", "size=",
// "crc32=" lines for the joined file) is checked as the other checksum files are.
TEST_F(CommandLineTest, AnotherSplittersCrcFileChecksTheJoin) {
  const std::string bytes = testing::RandomBytes(5000);
  WriteAll(Path("v.iso"), bytes);
  // The joined file's CRC-32, as an SFV file of a run of one part gives it.
  ASSERT_EQ(Run("0", "4", {"--split", "-b", "10000", Path("v.iso")}).status, 0);
  const std::string sfv = ReadAll(Path("v.iso.sfv"));
  const std::string crc = sfv.substr(sfv.rfind(' ') + 1, 8);
  ::unlink(Path("v.iso._1").c_str());
  ::unlink(Path("v.iso.sfv").c_str());
  ASSERT_EQ(Run("0", "4",
                {"--split", "-b", "2000", "--suffix-style=001", "--checksum=none", Path("v.iso")})
                .status,
            0);
  WriteAll(Path("v.iso.crc"), "filename=v.iso\r\nsize=5000\r\ncrc32=" + crc + "\r\n");
  ::unlink(Path("v.iso").c_str());
  Finished finished = Run("0", "4", {"--merge", Path("v.iso.001")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(ReadAll(Path("v.iso")) == bytes);
  // One byte changed in a part: refused, naming the file it was checked against.
  ::unlink(Path("v.iso").c_str());
  std::string second = ReadAll(Path("v.iso.002"));
  second[5] = static_cast<char>(second[5] ^ 1);
  WriteAll(Path("v.iso.002"), second);
  for (const char* verb : {"--merge", "--check"}) {
    finished = Run("0", "4", {verb, Path("v.iso.001")});
    EXPECT_EQ(finished.status, 217) << verb;
    EXPECT_NE(finished.err.find(Path("v.iso.crc")), std::string::npos) << finished.err;
  }
  EXPECT_FALSE(Exists(Path("v.iso")));
  // A crc32 line with no file named before it checks nothing, and is refused as such.
  WriteAll(Path("v.iso.crc"), "crc32=" + crc + "\n");
  finished = Run("0", "4", {"--merge", Path("v.iso.001")});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find(Path("v.iso.crc")), std::string::npos) << finished.err;
}

TEST_F(CommandLineTest, MergeTheRunOfTheFirstPart) {
  WriteAll(Path("r.pdf._1"), "first-");
  WriteAll(Path("r.pdf._2"), "second");
  Finished finished = Run("1", "695000", {Path("r.pdf._1"), Path("ignored")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("r.pdf")), "first-second");

  // Refused: no work done, so no success either.
  finished = Run("1", "695000", {Path("r.pdf._2")});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("quarvel: First file must have an extension _1\n"),
            std::string::npos);
  EXPECT_EQ(ReadAll(Path("r.pdf")), "first-second");

  WriteAll(Path("gone"), "keep");
  finished = Run("1", "695000", {Path("gone._1")});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("quarvel: Unable to open file \"" + Path("gone._1") + "\".\n"),
            std::string::npos);
  EXPECT_EQ(ReadAll(Path("gone")), "keep");
}

TEST_F(CommandLineTest, ArgumentsAreTheProgramsNotQts) {
  // A relative name, even one Qt would take for an option, is a file in the current folder
  // once options have ended, or given as a path; as an option it is a mistake.
  WriteAll(Path("-reverse"), "0123456789");
  Finished finished = Run("0", "4", {"-reverse"});
  EXPECT_EQ(finished.status, 2);
  EXPECT_EQ(finished.err,
            "quarvel: invalid option -- 'r'\nTry 'quarvel --help' for more information.\n");
  EXPECT_FALSE(Exists(Path("-reverse._1")));
  finished = Run("0", "4", {"--", "-reverse"});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("-reverse._3")), "89");

  // Without a usable argument there is a window to show, which needs a desktop.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    finished = Run("0", "4", args);
    EXPECT_EQ(finished.status, 1);
    EXPECT_NE(finished.err.find("needs a graphical desktop"), std::string::npos);
  }
  // So does the default operation None, which leaves the file alone.
  finished = Run("2", "4", {Path("-reverse")});
  EXPECT_EQ(finished.status, 1);
  EXPECT_FALSE(Exists(Path("-reverse._4")));
}

TEST_F(CommandLineTest, ABadSettingsFileStopsTheStart) {
  WriteAll(Path("f.bin"), "abc");
  Finished finished = Run("abc", "695000", {Path("f.bin")});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("quarvel: \"abc\" is an invalid integer.\n"), std::string::npos);
  finished = Run("5", "695000", {Path("f.bin")});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("quarvel: TRadioGroup Index 5 out of bounds 0-3.\n"),
            std::string::npos);
  EXPECT_FALSE(Exists(Path("f.bin._1")));
}

// The explicit forms: each file in turn, a failure answered OK (as every failure is without
// a display) leaves the others done and the status 217; the stored default operation and
// its refusals apply only to the bare form.
TEST_F(CommandLineTest, ExplicitOperationsTakeEveryFile) {
  WriteAll(Path("a"), "0123456789");
  WriteAll(Path("c"), "abcdef");
  Finished finished = Run("2", "4", {"--split", "a", Path("missing"), "c"});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("quarvel: Unable to open file \"" + Path("missing") +
                              "\": No such file or directory.\n"),
            std::string::npos);
  EXPECT_EQ(ReadAll(Path("a._3")), "89");
  EXPECT_EQ(ReadAll(Path("c._2")), "ef");
  EXPECT_FALSE(Exists(Path("missing._1")));

  ::unlink(Path("a").c_str());
  ::unlink(Path("c").c_str());
  finished = Run("0", "4", {"--merge", "a._1", Path("c._2"), "c._1"});
  EXPECT_EQ(finished.status, 217) << finished.err;
  // The explicit verbs say which names start a run.
  EXPECT_NE(finished.err.find("quarvel: First file must have an extension _1: "),
            std::string::npos);
  for (const char* form : {"._1", "._01", "._001", ".001"}) {
    EXPECT_NE(finished.err.find(std::string("NAME") + form), std::string::npos) << form;
  }
  EXPECT_EQ(ReadAll(Path("a")), "0123456789");
  EXPECT_EQ(ReadAll(Path("c")), "abcdef");

  // A file named like an option is reached by path, or after --.
  WriteAll(Path("--help"), "12345");
  finished = Run("0", "4", {"./--help"});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("--help._2")), "5");
  finished = Run("0", "4", {"--split", "--", "--help"});
  EXPECT_EQ(finished.status, 0) << finished.err;
}

// The round trip as a user makes it, each way the program is started: whatever the number
// of parts, every byte comes back, or the merge refuses and leaves the earlier file alone.
// Runs other tools write are joined by every way of merging, with the checks of Quarvel's
// own: GNU split's padded suffixes and 7-Zip's volumes, each whole, with a gap and with a
// part cut short.
TEST_F(CommandLineTest, RunsOfOtherToolsAreJoinedOrRefusedAsOurOwn) {
  const std::string bytes = testing::RandomBytes(11500);
  WriteAll(Path("data"), bytes);
  const struct {
    const char* command;  // run in the test folder, from "data"
    const char* first;
    const char* third;
    const char* joined;
  } runs[] = {
      {"split -a 3 --numeric-suffixes=1 -b 1000 data s.", "s.001", "s.003", "s"},
      {"split --numeric-suffixes=1 -b 1000 data g._", "g._01", "g._03", "g"},
      {"7z a -bd -v1000b v.7z data >/dev/null", "v.7z.001", "v.7z.003", "v.7z"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.command);
    ASSERT_EQ(std::system(("cd " + dir_ + " && " + run.command).c_str()), 0);
    const RunNaming naming = *RunNamingOf(Path(run.first));
    std::string whole;
    for (int k = 1; Exists(naming.PartName(k)); ++k) whole += ReadAll(naming.PartName(k));
    ASSERT_GT(whole.size(), 10000u);
    // The explicit verb, and the bare form with the default operation Merge.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--merge", Path(run.first)},
          std::vector<std::string>{Path(run.first)}}) {
      ::unlink(Path(run.joined).c_str());
      const Finished finished = Run("1", "10", args);
      EXPECT_EQ(finished.status, 0) << finished.err;
      EXPECT_TRUE(ReadAll(Path(run.joined)) == whole);
    }
    const std::string third = ReadAll(Path(run.third));
    WriteAll(Path(run.third), third.substr(0, 10));
    Finished finished = Run("0", "10", {"--merge", Path(run.first)});
    EXPECT_EQ(finished.status, 217);
    EXPECT_NE(finished.err.find("bytes after the shorter part \"" + Path(run.third) + "\""),
              std::string::npos)
        << finished.err;
    ASSERT_EQ(::unlink(Path(run.third).c_str()), 0);
    finished = Run("0", "10", {"--merge", Path(run.first)});
    EXPECT_EQ(finished.status, 217);
    EXPECT_NE(finished.err.find("part \"" + Path(run.third) + "\" is missing"), std::string::npos)
        << finished.err;
    EXPECT_TRUE(ReadAll(Path(run.joined)) == whole);  // the earlier file, as it was
    // Into a folder, under the run's own name.
    ASSERT_EQ(::mkdir(Path("into").c_str(), 0700), 0);
    WriteAll(Path(run.third), third);
    finished = Run("0", "10", {"--merge", "-o", Path("into"), Path(run.first)});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(ReadAll(Path("into/") + run.joined) == whole);
    std::filesystem::remove_all(Path("into"));
  }
  // 7-Zip reads back what was joined.
  EXPECT_EQ(std::system(("cd " + dir_ + " && 7z t v.7z >/dev/null").c_str()), 0);
}

// GNU split -d counts its parts from 0: such a run is joined with every check a run of
// our own gets, its first part rebuilt from another tool's set by its name all the same.
TEST_F(CommandLineTest, RunsCountedFromZeroAreJoinedWithEveryCheck) {
  const std::string bytes = testing::RandomBytes(11500);
  WriteAll(Path("data"), bytes);
  const auto shell = [&](const std::string& command) {
    return std::system(("cd " + dir_ + " && " + command).c_str());
  };
  const struct {
    const char* command;  // the run, and its checksum file
    const char* first;
    const char* second;
    const char* fourth;
    const char* joined;
  } runs[] = {
      {"split -d -b 1000 data d._ && sha256sum d._* > d.sha256", "d._00", "d._01", "d._03", "d"},
      {"split -d -a 3 -b 1000 data z. && cksfv -q z.0* > z.sfv", "z.000", "z.001", "z.003", "z"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.command);
    ASSERT_EQ(shell(run.command), 0);
    // Its second part is named as a run counted from 1 starts: taken for one, it would
    // join the file without its first part.
    for (const char* verb : {"--merge", "--check"}) {
      const Finished refused = Run("0", "10", {verb, "-q", Path(run.second)});
      EXPECT_EQ(refused.status, 217) << verb;
      EXPECT_NE(refused.err.find("join from \"" + Path(run.first) + "\""), std::string::npos)
          << refused.err;
    }
    EXPECT_FALSE(Exists(Path(run.joined)));
    Finished finished = Run("0", "10", {"--merge", Path(run.first)});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(ReadAll(Path(run.joined)) == bytes);
    // A part of its size with other bytes: only the checksum file tells.
    std::string fourth = ReadAll(Path(run.fourth));
    fourth[5] ^= 1;
    WriteAll(Path(run.fourth), fourth);
    finished = Run("0", "10", {"--merge", "-o", Path("out"), Path(run.first)});
    EXPECT_EQ(finished.status, 217);
    EXPECT_NE(finished.err.find("part \"" + Path(run.fourth) + "\" does not match"),
              std::string::npos)
        << finished.err;
    EXPECT_FALSE(Exists(Path("out")));
  }
  // Another tool's set over such a run rebuilds its first part and another.
  ASSERT_EQ(shell("rm d.sha256 && split -d -b 1000 data d._ && par2 create -q -q -r20 d.par2 "
                  "d._* && rm d._00 d._07"),
            0);
  Finished finished = Run("0", "10", {"--merge", "-o", Path("out"), Path("d._00")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(ReadAll(Path("out")) == bytes);
  EXPECT_NE(finished.err.find(Path("d._00")), std::string::npos) << finished.err;
  finished = Run("0", "10", {"--repair", Path("d._00")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("d._00")), bytes.substr(0, 1000));
}

// A run for other tools: 7-Zip extracts it, a glob joins it in order, and a merge (checked
// against its checksum file) gives the same bytes back.
TEST_F(CommandLineTest, ANumberedRunIsJoinedByOtherToolsAndByQuarvel) {
  const std::string bytes = testing::RandomBytes(12345);
  WriteAll(Path("data"), bytes);
  Finished finished =
      Run("0", "10", {"--split", "--suffix-style=001", "--checksum", "-b", "1000", Path("data")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(Exists(Path("data.013")));
  EXPECT_FALSE(Exists(Path("data._1")));
  EXPECT_EQ(std::system(("cd " + dir_ + " && sha256sum --quiet -c data.sha256").c_str()), 0);
  ASSERT_EQ(std::system(("cd " + dir_ +
                         " && cat data.[0-9][0-9][0-9] > globbed && mkdir seven && "
                         "7z x -bd -oseven data.001 >/dev/null")
                            .c_str()),
            0);
  EXPECT_TRUE(ReadAll(Path("globbed")) == bytes);
  EXPECT_TRUE(ReadAll(Path("seven/data")) == bytes);
  // A second split into fewer parts leaves none of the first above its own.
  finished = Run("0", "10", {"--split", "--suffix-style=001", "-b", "5000", Path("data")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_FALSE(Exists(Path("data.004")));
  EXPECT_FALSE(Exists(Path("data.sha256")));
  ASSERT_EQ(::unlink(Path("data").c_str()), 0);
  finished = Run("0", "10", {"--merge", Path("data.001")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(ReadAll(Path("data")) == bytes);
}

// The checksum files other tools leave beside a run are checked as NAME.sha256 is: every
// part they list and the whole file, in their text and --tag forms, and an SFV file's CRCs.
TEST_F(CommandLineTest, Sha1Md5AndSfvFilesBesideARunAreChecked) {
  const std::string bytes = testing::RandomBytes(5000);
  const struct {
    const char* write;  // writes the checksum file, in the test folder
    const char* extension;
  } forms[] = {
      {"sha1sum data.00* data > data.sha1", ".sha1"},
      {"sha1sum --tag data.00* data > data.sha1", ".sha1"},
      {"md5sum data.00* data > data.md5", ".md5"},
      {"md5sum --tag data.00* data > data.md5", ".md5"},
      {"(echo '; made by hand'; python3 -c 'import sys, zlib\n"
       "for n in sys.argv[1:]: print(n, \"%08X\" % zlib.crc32(open(n, \"rb\").read()))' "
       "data.00*) > data.sfv",
       ".sfv"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.write);
    WriteAll(Path("data"), bytes);
    ASSERT_EQ(
        std::system(("cd " + dir_ + " && split --numeric-suffixes=1 -a 3 -b 2000 data data. && " +
                     form.write)
                        .c_str()),
        0);
    ASSERT_EQ(::unlink(Path("data").c_str()), 0);
    Finished finished = Run("0", "10", {"--merge", Path("data.001")});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(ReadAll(Path("data")) == bytes);
    // A part spoilt on the way, of the same size: only its digest tells.
    WriteAll(Path("data.002"), std::string(2000, 'x'));
    WriteAll(Path("data"), "the earlier data");
    finished = Run("0", "10", {"--merge", Path("data.001")});
    EXPECT_EQ(finished.status, 217);
    EXPECT_NE(
        finished.err.find("part \"" + Path("data.002") + "\" does not match its checksum in \"" +
                          Path("data") + form.extension + "\""),
        std::string::npos)
        << finished.err;
    EXPECT_EQ(ReadAll(Path("data")), "the earlier data");
    for (const char* name :
         {"data", "data.001", "data.002", "data.003", "data.sha1", "data.md5", "data.sfv"}) {
      ::unlink(Path(name).c_str());
    }
  }
}

TEST_F(CommandLineTest, EveryByteOutAndTheSameBytesBackOrARefusal) {
  const std::string source = Path("f");
  const std::string bytes = testing::RandomBytes(10010);
  // More parts of the default split size than the window's 1000, by the bare form and the
  // explicit one; the second split leaves no part of the first above its own.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{source}, std::vector<std::string>{"--split", source}}) {
    WriteAll(source, bytes);
    Finished finished = Run("0", "10", args);
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(ReadAll(source + "._1001"), bytes.substr(10000));
    EXPECT_FALSE(Exists(source + "._1002"));
    finished = Run("0", "4000", {"--split", source});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_FALSE(Exists(source + "._4"));
    ASSERT_EQ(::unlink(source.c_str()), 0);
    finished = Run("0", "10", {"--merge", source + "._1"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(ReadAll(source) == bytes);
  }

  // With a checksum file: what sha256sum accepts, and a part spoilt on the way is named.
  Finished finished = Run("0", "4000", {"--split", "--checksum", source});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(std::system(("cd " + dir_ + " && sha256sum --quiet -c f.sha256").c_str()), 0);
  WriteAll(source, "the earlier f");
  WriteAll(source + "._2", std::string(4000, 'x'));
  finished = Run("0", "4000", {"--merge", source + "._1"});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(
      finished.err.find("quarvel: Unable to merge file \"" + source + "._1\": part \"" + source +
                        "._2\" does not match its checksum in \"" + source + ".sha256\".\n"),
      std::string::npos)
      << finished.err;
  EXPECT_EQ(ReadAll(source), "the earlier f");

  // A lost part stops the merge before the output is touched.
  ::unlink((source + ".sha256").c_str());
  ::unlink((source + "._2").c_str());
  finished = Run("0", "4000", {"--merge", source + "._1"});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("part \"" + source + "._2\" is missing, but \"" + source +
                              "._3\" exists.\n"),
            std::string::npos)
      << finished.err;
  EXPECT_EQ(ReadAll(source), "the earlier f");
}

// A split that ends before its last step, however it ends, leaves a run that no merge joins
// until a split of the file finishes; the run here has parts of an earlier split of the same
// size behind the new ones, which a merge would otherwise join with status 0.
TEST_F(CommandLineTest, AnInterruptedSplitLeavesNoRunThatMerges) {
  const std::string source = Path("f");
  const std::string marker = source + "._incomplete";
  const std::string slow = "env LD_PRELOAD=" + std::string(QUARVEL_SLOW_COPY) +
                           " QUARVEL_TEST_COPY_DELAY_US=300000"
                           " ASAN_OPTIONS=verify_asan_link_order=0 ";
  const std::string split =
      "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR=" + dir_ + " " +
      program_ + " --split -v -b 4000 f";
  // The split in the foreground (a background job of a script ignores SIGINT), sent `signal`
  // once it has begun: when its marker is there.
  const auto killed = [&](const std::string& signal) {
    return "(for i in $(seq 1000); do [ -e f._incomplete ] && break; sleep 0.01; done;"
           " sleep 0.2; kill -" +
           signal + " $(cat pid)) & sh -c 'echo $$ >pid; exec " + slow + split + "'; wait";
  };
  struct Case {
    const char* name;
    std::string command;  // run in the folder by sh; it ends the split on its way
    const char* cause;    // what the merge then says of it, where the split could tell
  };
  const std::vector<Case> cases = {
      {"SIGKILL", killed("KILL"), ""},
      {"SIGPIPE", slow + split + " | head -1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string earlier = testing::RandomBytes(10000);
    WriteAll(source, earlier);
    ASSERT_EQ(Run("0", "4000", {"--split", source}).status, 0);
    const std::string edited = testing::RandomBytes(10000);
    WriteAll(source, edited);
    std::system(("cd " + dir_ + " && (" + c.command + ") >/dev/null 2>&1").c_str());
    ASSERT_TRUE(Exists(source + "._1"));
    EXPECT_TRUE(Exists(marker));
    ::unlink(source.c_str());
    Finished finished = Run("0", "4000", {"--merge", source + "._1"});
    EXPECT_EQ(finished.status, 217);
    EXPECT_NE(finished.err.find("Unable to merge file \"" + source +
                                "._1\": the split that wrote its parts did not finish"),
              std::string::npos)
        << finished.err;
    EXPECT_NE(finished.err.find(c.cause), std::string::npos) << finished.err;
    EXPECT_FALSE(Exists(source));
    // A split that finishes takes the marker away, with what the split killed had kept
    // aside, and its run joins again.
    WriteAll(source, edited);
    ASSERT_EQ(Run("0", "4000", {"--split", source}).status, 0);
    EXPECT_FALSE(Exists(marker));
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      EXPECT_EQ(entry.path().filename().string().find(".quarvel-earlier-"), std::string::npos)
          << entry.path();
    }
    ::unlink(source.c_str());
    finished = Run("0", "4000", {"--merge", source + "._1"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(ReadAll(source) == edited);
  }

  // A full disk, as far as a program can tell: a write fails (here at 2048 bytes). A split
  // of a file never split before leaves its parts and the marker, which says why.
  const std::string fresh = Path("g");
  const std::string splitFresh =
      "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR=" + dir_ + " " +
      program_ + " --split -v -b 4000 g";
  WriteAll(fresh, testing::RandomBytes(10000));
  std::system(("cd " + dir_ + " && (ulimit -f 4; " + splitFresh + ") >/dev/null 2>&1").c_str());
  ASSERT_TRUE(Exists(fresh + "._1"));
  ::unlink(fresh.c_str());
  Finished finished = Run("0", "4000", {"--merge", fresh + "._1"});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("did not finish (Unable to write file"), std::string::npos)
      << finished.err;
  EXPECT_NE(finished.err.find("File too large"), std::string::npos) << finished.err;
  EXPECT_FALSE(Exists(fresh));
  // Tried again and failing again, it leaves the marker of the split that did not finish.
  WriteAll(fresh, testing::RandomBytes(10000));
  std::system(("cd " + dir_ + " && (ulimit -f 4; " + splitFresh + ") >/dev/null 2>&1").c_str());
  ::unlink(fresh.c_str());
  EXPECT_EQ(Run("0", "4000", {"--merge", fresh + "._1"}).status, 217);
  EXPECT_FALSE(Exists(fresh));

  // A re-split that fails so, or is stopped by Ctrl+C or a TERM, gives the earlier run back
  // whole: it merges to the bytes it was split from, and nothing of the new run is left. A
  // signal still ends the program by it, once the earlier run is back.
  struct Ended {
    const char* name;
    std::string command;
    int status;  // of the split, as its shell saw it
  };
  const auto statusOf = [&](const std::string& command) {
    return "(" + command + "); echo $? >status";
  };
  const std::vector<Ended> ended = {
      {"a full disk", statusOf("ulimit -f 4; " + split), 217},
      {"SIGINT",
       "(for i in $(seq 1000); do [ -e f._incomplete ] && break; sleep 0.01; done;"
       " sleep 0.2; kill -INT $(cat pid)) & sh -c 'echo $$ >pid; exec " +
           slow + split + "'; echo $? >status; wait",
       128 + SIGINT},
      {"SIGTERM",
       "(for i in $(seq 1000); do [ -e f._incomplete ] && break; sleep 0.01; done;"
       " sleep 0.2; kill -TERM $(cat pid)) & sh -c 'echo $$ >pid; exec " +
           slow + split + "'; echo $? >status; wait",
       128 + SIGTERM},
  };
  for (const Ended& e : ended) {
    SCOPED_TRACE(e.name);
    const std::string earlier = testing::RandomBytes(10000);
    WriteAll(source, earlier);
    ASSERT_EQ(Run("0", "4000", {"--split", source}).status, 0);
    WriteAll(source, testing::RandomBytes(11000));
    std::system(("cd " + dir_ + " && (" + e.command + ") >/dev/null 2>&1").c_str());
    EXPECT_EQ(ReadAll(Path("status")), std::to_string(e.status) + "\n");
    EXPECT_FALSE(Exists(marker));
    EXPECT_FALSE(Exists(source + "._4"));
    ::unlink(source.c_str());
    finished = Run("0", "4000", {"--merge", source + "._1"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(ReadAll(source) == earlier);
  }

  // A checksum asked for and not written is a failed split.
  WriteAll(fresh, testing::RandomBytes(100));
  for (const char* name : {"g._1", "g._2", "g._3", "g.sfv", "g._incomplete"}) {
    ::unlink(Path(name).c_str());
  }
  std::system(("cd " + dir_ + " && (ulimit -f 1; " + splitFresh +
               " -b 10 --checksum) >/dev/null 2>" + Path("err"))
                  .c_str());
  EXPECT_NE(
      ReadAll(Path("err")).find("Unable to write file \"" + fresh + ".sha256\": File too large"),
      std::string::npos)
      << ReadAll(Path("err"));
  finished = Run("0", "4000", {"--merge", fresh + "._1"});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("did not finish (Unable to write file"), std::string::npos)
      << finished.err;
}

// libcrypto is for checksums only: a split or merge without one starts without it.
TEST_F(CommandLineTest, TheHashingLibraryIsLoadedOnlyForChecksums) {
  WriteAll(Path("f"), "0123456789");
  const std::map<std::string, std::string> traced{{"LD_DEBUG", "files"}};
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--split", Path("f")},
                                               std::vector<std::string>{"--merge", Path("f._1")}}) {
    const Finished finished = Run("0", "4", args, traced);
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.err.find("libcrypto"), std::string::npos) << args[0];
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--split", "--checksum", Path("f")},
        std::vector<std::string>{"--merge", Path("f._1")}}) {
    const Finished finished = Run("0", "4", args, traced);
    EXPECT_EQ(finished.status, 0);
    EXPECT_NE(finished.err.find("libcrypto"), std::string::npos) << args[0];
  }
}

// The join entry asks before it replaces a file; with nobody to ask, nothing is replaced.
TEST_F(CommandLineTest, AJoinThatAsksReplacesNothingWithoutAnAnswer) {
  WriteAll(Path("t._1"), "joined");
  WriteAll(Path("t"), "newer");
  // Neither a terminal nor a display to ask on: refused, which no script takes for done.
  Finished finished = Run("0", "4", {"--merge", "--ask", Path("t._1")});
  EXPECT_EQ(finished.status, 217) << finished.err;
  EXPECT_EQ(finished.err, "quarvel: Replace the existing file \"" + Path("t") +
                              "\"? Not asked: there is neither a terminal nor a display to ask "
                              "on; nothing was replaced.\n");
  EXPECT_EQ(ReadAll(Path("t")), "newer");
  ::unlink(Path("t").c_str());
  finished = Run("0", "4", {"--merge", "--ask", Path("t._1")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("t")), "joined");
}

// Two files of one request that would be written under one name: the second is refused, as
// cp refuses it, instead of replacing what the first one made. A name too long for the file
// system is refused before the first part is written, not at the part whose number makes it
// too long.
TEST_F(CommandLineTest, OutputsAreCheckedBeforeTheFirstByte) {
  ASSERT_EQ(::mkdir(Path("d1").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("d2").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
  WriteAll(Path("d1/x._1"), "one");
  WriteAll(Path("d2/x._1"), "two");
  Finished finished =
      Run("0", "695000", {"--merge", "-o", Path("out"), Path("d1/x._1"), Path("d2/x._1")});
  EXPECT_EQ(finished.status, 217);
  EXPECT_EQ(finished.err, "quarvel: Will not overwrite just-created \"" + Path("out") +
                              "/x\" with \"" + Path("d2/x._1") + "\".\n");
  EXPECT_EQ(ReadAll(Path("out/x")), "one");

  WriteAll(Path("d1/s"), "0123456789");
  WriteAll(Path("d2/s"), "abcdefghij");
  finished =
      Run("0", "695000", {"--split", "-b", "4", "-o", Path("out"), Path("d1/s"), Path("d2/s")});
  EXPECT_EQ(finished.status, 217);
  EXPECT_EQ(ReadAll(Path("out/s._1")) + ReadAll(Path("out/s._2")) + ReadAll(Path("out/s._3")),
            "0123456789");

  // 250 bytes: parts 1 to 999 would fit, part 1000 not.
  const std::string name = Path(std::string(250, 'n'));
  WriteAll(name, std::string(1000, 'n'));
  finished = Run("0", "695000", {"--split", "-b", "1", name});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("._1000\": File name too long."), std::string::npos) << finished.err;
  EXPECT_FALSE(Exists(name + "._1"));
}

// Started from a terminal, --ask asks there, as rm -i does: y replaces, anything else keeps.
TEST_F(CommandLineTest, AskOnATerminalTakesTheAnswerTyped) {
  WriteAll(Path("quarvel.xml"), Settings("0", "695000"));
  WriteAll(Path("t._1"), "joined");
  for (const std::string answer : {"n", "", "y"}) {
    SCOPED_TRACE(answer);
    WriteAll(Path("t"), "newer");
    Process script("/bin/sh",
                   {"-c", "printf '" + answer + "\\n' | script -qec \"'" + program_ +
                              "' --merge --ask '" + Path("t._1") + "'\" /dev/null"},
                   dir_, {{"DISPLAY", ""}, {"XDG_RUNTIME_DIR", dir_}, {"TERM", "dumb"}});
    const Finished finished = script.Wait(std::chrono::seconds(30));
    EXPECT_EQ(finished.status, 0) << finished.out;
    EXPECT_NE(finished.out.find("Replace the existing file \"" + Path("t") + "\"? [y/N] "),
              std::string::npos)
        << finished.out;
    EXPECT_EQ(ReadAll(Path("t")), answer == "y" ? "joined" : "newer");
  }
}

// The program speaks the language of the user's locale with the catalogues installed above
// its folder (share/locale), and in the C and English locales exactly as it always has.
TEST_F(CommandLineTest, MessagesSpeakTheUsersLanguage) {
  // An install's layout: lib/quarvel/quarvel, and share/locale beside lib.
  for (const char* folder : {"lib", "lib/quarvel", "share"}) {
    ASSERT_EQ(::mkdir(Path(folder).c_str(), 0700), 0);
  }
  testing::CopyProgram(Path("lib/quarvel/quarvel"));
  ASSERT_EQ(::symlink(QUARVEL_LOCALE_DIR, Path("share/locale").c_str()), 0);
  WriteAll(Path("f"), "0123456789");
  const std::vector<std::vector<std::string>> runs = {
      {"--help"}, {"--merge", Path("none._1")}, {"--split", "-b", "9Q", Path("f")}};
  const auto run = [this](const std::string& locale, const std::vector<std::string>& args) {
    Process process(Path("lib/quarvel/quarvel"), args, dir_,
                    {{"LC_ALL", locale},
                     {"LANGUAGE", ""},
                     {"LANG", ""},
                     {"DISPLAY", ""},
                     {"WAYLAND_DISPLAY", ""},
                     {"XDG_RUNTIME_DIR", dir_}});
    return process.Wait();
  };
  std::vector<Finished> english;
  for (const auto& args : runs) english.push_back(run("C", args));
  ASSERT_TRUE(english[0].out.starts_with("Usage: quarvel [FILE]\n")) << english[0].out;
  for (const char* locale :
       {"en_US.UTF-8", "de_DE.UTF-8", "es_ES.UTF-8", "fr_FR.UTF-8", "it_IT.UTF-8", "pt_BR.UTF-8"}) {
    SCOPED_TRACE(locale);
    // What the catalogue of that language says, read here as the program reads it.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << "the test command generates it";
    ::bindtextdomain(kTextDomain, QUARVEL_LOCALE_DIR);
    const std::string settings = Fill(Tr("Settings: {0}\n"), {Path("lib/quarvel/quarvel.xml")});
    const std::string unopened = Fill(Tr("Unable to open file {path}"), {}, Path("none._1"));
    const std::string hint = Tr("Try 'quarvel --help' for more information.");
    std::setlocale(LC_ALL, before.c_str());
    const bool translated = !std::string(locale).starts_with("en_");
    EXPECT_EQ(settings.starts_with("Settings:"), !translated) << settings;

    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(runs[i][0]);
      const Finished finished = run(locale, runs[i]);
      EXPECT_EQ(finished.status, english[i].status);
      if (!translated) {
        EXPECT_EQ(finished.out, english[i].out);
        EXPECT_EQ(finished.err, english[i].err);
      } else {
        EXPECT_NE(finished.out + finished.err, english[i].out + english[i].err);
      }
    }
    const Finished help = run(locale, runs[0]);
    EXPECT_NE(help.out.find(settings), std::string::npos) << help.out;
    // Within a terminal's 80 columns, counted in characters (none of these languages has
    // wide ones); the settings' path is the test folder's, of any length.
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(Path("lib")) != std::string::npos) continue;
      const auto columns = std::count_if(line.begin(), line.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      });
      EXPECT_LE(columns, 80) << line;
    }
    EXPECT_TRUE(run(locale, runs[1]).err.starts_with("quarvel: " + unopened));
    EXPECT_TRUE(run(locale, runs[2]).err.ends_with("\n" + hint + "\n"));
  }
  // One sentence as a German reader sees it.
  EXPECT_TRUE(run("de_DE.UTF-8", runs[0]).out.starts_with("Aufruf: quarvel [FILE]\n"));
}

// A copy of the program finds the catalogues beside its folder, and a folder of other
// programs' catalogues where an install's would be does not hide them.
TEST_F(CommandLineTest, ACopyOfTheProgramFindsItsCatalogues) {
  std::filesystem::create_directories(Path("t/c/bin"));
  std::filesystem::create_directories(Path("t/share/locale/de/LC_MESSAGES"));
  WriteAll(Path("t/share/locale/de/LC_MESSAGES/other.mo"), "another program's");
  testing::CopyProgram(Path("t/c/bin/quarvel"));
  std::filesystem::create_directories(Path("t/c/share"));
  ASSERT_EQ(::symlink(QUARVEL_LOCALE_DIR, Path("t/c/share/locale").c_str()), 0);
  Process process(Path("t/c/bin/quarvel"), {"--help"}, dir_,
                  {{"LC_ALL", "de_DE.UTF-8"},
                   {"LANGUAGE", ""},
                   {"LANG", ""},
                   {"DISPLAY", ""},
                   {"WAYLAND_DISPLAY", ""},
                   {"XDG_RUNTIME_DIR", dir_}});
  const Finished help = process.Wait();
  EXPECT_TRUE(help.out.starts_with("Aufruf: quarvel [FILE]\n")) << help.out.substr(0, 40);
}

// A run with a recovery part: what was lost comes back through --merge and --repair, and
// the status says whether it could.
TEST_F(CommandLineTest, RecoveryPartsRebuildWhatWasLost) {
  const std::string bytes = testing::RandomBytes(100000);
  WriteAll(Path("f"), bytes);
  Finished finished =
      Run("0", "4", {"--split", "-b", "30000", "--recovery=1", "--checksum", Path("f")});
  ASSERT_EQ(finished.status, 0) << finished.err;
  ASSERT_TRUE(Exists(Path("f.par2")));
  ASSERT_TRUE(Exists(Path("f.vol00+01.par2")));
  ASSERT_EQ(::unlink(Path("f._2").c_str()), 0);
  finished = Run("0", "4", {"--merge", "-o", Path("joined"), Path("f._1")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("joined")), bytes);
  EXPECT_NE(finished.err.find("f._2\": missing; rebuilt from the recovery parts\n"),
            std::string::npos)
      << finished.err;
  // With -q, only failures are said: the check of a damaged run says what is wrong.
  finished = Run("0", "4", {"--merge", "-q", "-o", Path("quiet"), Path("f._1")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.err, "");
  EXPECT_EQ(ReadAll(Path("quiet")), bytes);
  finished = Run("0", "4", {"--check", "-q", Path("f._1")});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("f._2\": missing"), std::string::npos) << finished.err;
  // Repaired in place, the run passes its checksum file again, and a quiet check of the
  // whole run says nothing.
  finished = Run("0", "4", {"--repair", Path("f._1")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  finished = Run("0", "4", {"--check", "-q", Path("f._1")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.err, "");
  Process check("/bin/sh", {"-c", "sha256sum --quiet --strict -c f.sha256"}, dir_, {});
  EXPECT_EQ(check.Wait().status, 0);
  // Two lost with one recovery part: not done, and said so.
  ASSERT_EQ(::unlink(Path("f._1").c_str()), 0);
  ASSERT_EQ(::unlink(Path("f._4").c_str()), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--merge", "-o", Path("again"), Path("f._1")},
        {"--repair", Path("f._1")}}) {
    finished = Run("0", "4", args);
    EXPECT_EQ(finished.status, 217) << args[0];
    EXPECT_NE(finished.err.find("\"" + Path("f._1") + "\", \"" + Path("f._4") + "\""),
              std::string::npos)
        << finished.err;
  }
  EXPECT_FALSE(Exists(Path("again")));
  // The set is the run's check: a checksum file only where one is asked for.
  WriteAll(Path("h"), "0123456789");
  ASSERT_EQ(Run("0", "4", {"--split", "-b", "4", "--recovery=1", Path("h")}).status, 0);
  EXPECT_TRUE(Exists(Path("h.par2")));
  EXPECT_FALSE(Exists(Path("h.sfv")));
  // A share of the parts, as par2's -r asks and rounds: 10% of 25 parts is 3 slices, in
  // volumes of 1 and 2.
  WriteAll(Path("p"), testing::RandomBytes(2500));
  ASSERT_EQ(Run("0", "4", {"--split", "-b", "100", "--recovery=10%", Path("p")}).status, 0);
  EXPECT_TRUE(Exists(Path("p.vol01+02.par2")));
  EXPECT_FALSE(Exists(Path("p.vol03+01.par2")));
  Process verify("/bin/sh", {"-c", "par2 verify -q p.par2 >/dev/null"}, dir_, {});
  EXPECT_EQ(verify.Wait().status, 0);
  // A run without recovery parts has nothing to repair with.
  WriteAll(Path("g"), "0123456789");
  ASSERT_EQ(Run("0", "4", {"--split", "-b", "4", Path("g")}).status, 0);
  finished = Run("0", "4", {"--repair", Path("g._1")});
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.err.find("there are no recovery parts beside it"), std::string::npos);
}

// A PAR2 file beside a run, its packets whole, that describes the first part with a length
// and slice size no file has: passed over, without an overflow; the merge joins the parts as
// they are and the repair finds nothing to repair with.
TEST_F(CommandLineTest, AForgedRecoverySetIsPassedOver) {
  WriteAll(Path("f"), "0123456789");
  ASSERT_EQ(Run("0", "4", {"--split", "-b", "4", Path("f")}).status, 0);
  const uint64_t length = UINT64_MAX, sliceSize = uint64_t{1} << 62;
  const par2::Md5 none{};
  const par2::Md5 file = par2::FileId(none, length, "f._1");
  std::string main;
  par2::PutU64(main, sliceSize);
  par2::PutU32(main, 1);
  par2::Put(main, file);
  const par2::Md5 set = par2::Md5Of(main);
  std::string description;
  par2::Put(description, file);
  par2::Put(description, none);
  par2::Put(description, none);
  par2::PutU64(description, length);
  description += "f._1";
  std::string checksums;
  par2::Put(checksums, file);
  for (int slice = 0; slice < 4; ++slice) {
    par2::Put(checksums, none);
    par2::PutU32(checksums, 0);
  }
  const std::string forged = par2::Packet(set, par2::kMainType, main) +
                             par2::Packet(set, par2::kFileDescriptionType, description) +
                             par2::Packet(set, par2::kSliceChecksumType, checksums);
  WriteAll(Path("f.par2"), forged);
  Finished finished = Run("0", "4", {"--merge", "-o", Path("joined"), Path("f._1")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("joined")), "0123456789");
  EXPECT_NE(finished.err.find("\"" + Path("f.par2") + "\" matches none of the parts"),
            std::string::npos)
      << finished.err;
  EXPECT_EQ(finished.err.find("runtime error"), std::string::npos) << finished.err;
  finished = Run("0", "4", {"--repair", Path("f._1")});
  EXPECT_EQ(finished.status, 217) << finished.err;
  EXPECT_NE(finished.err.find("Unable to repair the run of \"" + Path("f._1") + "\""),
            std::string::npos)
      << finished.err;
  EXPECT_EQ(finished.err.find("runtime error"), std::string::npos) << finished.err;
  EXPECT_EQ(ReadAll(Path("f._1")) + ReadAll(Path("f._2")) + ReadAll(Path("f._3")), "0123456789");
  EXPECT_EQ(ReadAll(Path("f.par2")), forged);
}

TEST_F(CommandLineTest, HelpVersionAndMisuse) {
  for (const char* help : {"--help", "-h"}) {
    const Finished finished = Run("0", "4", {help});
    EXPECT_EQ(finished.status, 0);
    for (const char* form :
         {"quarvel --split [-b SIZE | -n PARTS] [-o FOLDER] [--checksum[=KIND]]\n"
          "                       [--suffix-style=001] [--recovery=N|P%] [-q | -v]\n"
          "                       [--] FILE...",
          "quarvel --repair [-q | -v] [--] FIRST_PART...",
          "quarvel --check [-q | -v] [--] FIRST_PART...", "--recovery=N",
          "quarvel --merge [-o PATH] [--ask] [-q | -v] [--] FIRST_PART...", "-b, --size=SIZE",
          "-n, --parts=PARTS", "-q, --quiet", "-v, --verbose", "217"}) {
      EXPECT_NE(finished.out.find(form), std::string::npos) << form << "\n" << finished.out;
    }
    EXPECT_NE(finished.out.find("Settings: " + Path("quarvel.xml") + "\n"), std::string::npos);
  }
  for (const char* version : {"--version", "-V"}) {
    const Finished finished = Run("0", "4", {version});
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.out, std::string("quarvel ") + QUARVEL_VERSION + "\n");
  }
  // Text that cannot be written is a failure, as with GNU tools: to a full disk, or to a
  // standard output that is closed.
  for (const char* word : {"--version", "--help"}) {
    for (const auto& [redirection, reason] :
         {std::pair{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}}) {
      Process full("/bin/sh",
                   {"-c", std::string("exec \"$0\" \"$1\" ") + redirection, program_, word}, dir_,
                   {});
      const Finished finished = full.Wait();
      EXPECT_EQ(finished.status, 1) << word << redirection;
      EXPECT_EQ(finished.err, std::string("quarvel: write error: ") + reason + "\n");
    }
  }
  // A mistake is named with a hint, status 2, and no file is touched.
  WriteAll(Path("f"), "0123456789");
  WriteAll(Path("f._1"), "01234");
  const auto before = std::filesystem::last_write_time(Path("f._1"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--split"},
                                               {Path("f"), "--merge"},
                                               {"--split", "-b", "9Q", Path("f")},
                                               // The most parts a 63-bit count holds.
                                               {"--split", "-n", "9223372036854775807", Path("f")},
                                               {"--merge", "-b", "4", Path("f._1")},
                                               {"--split", "--bogus", Path("f")}}) {
    const Finished finished = Run("0", "4", args);
    EXPECT_EQ(finished.status, 2) << args[0];
    EXPECT_TRUE(finished.err.starts_with("quarvel: ")) << finished.err;
    EXPECT_TRUE(finished.err.ends_with("\nTry 'quarvel --help' for more information.\n"));
    EXPECT_FALSE(Exists(Path("f._2")));
    EXPECT_EQ(std::filesystem::last_write_time(Path("f._1")), before);
  }
}

// The options of the explicit forms, through the built program.
TEST_F(CommandLineTest, SizesPartsFoldersAndVerboseOutput) {
  WriteAll(Path("f"), "0123456789");
  // -v: one line per file written, on standard output.
  Finished finished = Run("0", "695000", {"--split", "-v", "-b", "4", Path("f")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out, "creating file '" + Path("f._1") + "'\ncreating file '" + Path("f._2") +
                              "'\ncreating file '" + Path("f._3") + "'\ncreating file '" +
                              Path("f.sfv") + "'\n");
  EXPECT_EQ(finished.err, "");
  // A list that cannot be written is a failure, as with GNU split --verbose.
  for (const auto& [redirection, reason] :
       {std::pair{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}}) {
    Process full("/bin/sh",
                 {"-c", std::string("exec \"$0\" --split -v -b 4 \"$1\" ") + redirection, program_,
                  Path("f")},
                 dir_, {{"XDG_RUNTIME_DIR", dir_}, {"DISPLAY", ""}});
    finished = full.Wait();
    EXPECT_EQ(finished.status, 217) << redirection;
    EXPECT_EQ(finished.err, std::string("quarvel: write error: ") + reason + "\n");
  }
  // -n: what the window makes for that number of parts, the empty last one included.
  finished = Run("0", "695000", {"--split", "--parts=4", Path("f")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("f._3")), "89");
  EXPECT_TRUE(Exists(Path("f._4")));
  EXPECT_EQ(ReadAll(Path("f._4")), "");

  // -o: parts into another folder, named after the file; several files into one folder;
  // a merge into a path or a folder. Nothing lands beside the sources.
  ASSERT_EQ(::mkdir(Path("src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("stick").c_str(), 0755), 0);
  WriteAll(Path("src/a"), "aaaaaa");
  WriteAll(Path("src/b"), "bbb");
  finished =
      Run("0", "695000", {"--split", "-b", "4", "-o", Path("stick"), Path("src/a"), Path("src/b")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("stick/a._2")), "aa");
  EXPECT_EQ(ReadAll(Path("stick/b._1")), "bbb");
  EXPECT_FALSE(Exists(Path("src/a._1")));
  finished = Run("0", "695000", {"--merge", "-o", Path("src/joined"), Path("stick/a._1")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("src/joined")), "aaaaaa");
  ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
  finished = Run("0", "695000",
                 {"--merge", "--output", Path("out"), Path("stick/a._1"), Path("stick/b._1")});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("out/a")) + ReadAll(Path("out/b")), "aaaaaabbb");
  EXPECT_FALSE(Exists(Path("stick/a")));

  // "--" ends the options: a file named -v.
  WriteAll(Path("-v"), "12345");
  finished = Run("0", "695000", {"--split", "-b", "3", "--", "-v"});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(Path("-v._2")), "45");

  // An explicit form names what is wrong with a file, in the system's words.
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  finished = Run("0", "695000", {"--split", Path("missing"), Path("folder")});
  EXPECT_EQ(finished.status, 217);
  EXPECT_EQ(finished.err, "quarvel: Unable to open file \"" + Path("missing") +
                              "\": No such file or directory.\nquarvel: Unable to open file \"" +
                              Path("folder") + "\": Is a directory.\n");
  Process holder("/usr/bin/flock", {"-x", Path("f"), "-c", "sleep 30"}, dir_, {});
  // Until the holder has the lock, which a second try without waiting then cannot get.
  for (int i = 0; i < 500 && std::system(("flock -n " + Path("f") + " true").c_str()) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  finished = Run("0", "695000", {"--split", "-q", Path("f")});
  EXPECT_EQ(finished.status, 217);
  EXPECT_EQ(finished.err,
            "quarvel: Unable to open file \"" + Path("f") + "\": locked by another program.\n");
}

// A part size beyond 32 bits, as a FAT32 stick wants (4 GiB less a little): a sparse file
// of 3 GiB into parts of 2 GiB and back, byte for byte, on tmpfs.
TEST_F(CommandLineTest, PartsLargerThan2GiB) {
  char folder[] = "/dev/shm/quarvel-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string big = std::string(folder) + "/big";
  {
    std::ofstream out(big, std::ios::binary);
    for (int64_t at :
         {int64_t{0}, (int64_t{2} << 30) - 1, int64_t{2} << 30, (int64_t{3} << 30) - 1}) {
      out.seekp(at);
      out << 'x';
    }
  }
  Finished finished = Run("0", "695000", {"--split", "-b", "2G", big});
  EXPECT_EQ(finished.status, 0) << finished.err;
  struct stat st {};
  EXPECT_EQ(::stat((big + "._1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t{2} << 30);
  EXPECT_EQ(::stat((big + "._2").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t{1} << 30);
  finished = Run("0", "695000", {"--merge", "-o", big + ".joined", big + "._1"});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(std::system(("cmp -s " + big + " " + big + ".joined").c_str()), 0);
  std::filesystem::remove_all(folder);
}

// Started with standard input, output and error closed, a message cannot land in a file
// the program opened in their place.
TEST_F(CommandLineTest, ClosedStandardDescriptorsTakeNoMessage) {
  WriteAll(Path("quarvel.xml"), Settings("0", "4"));
  WriteAll(Path("a._1"), "aaaa");
  WriteAll(Path("a._2"), "aa");
  // The guard's lock file, opened first, would take the number of standard error.
  for (const char* closing : {"2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    Process closed("/bin/sh",
                   {"-c", std::string("exec \"$0\" --merge \"$1\" \"$2\" ") + closing, program_,
                    Path("a._1"), Path("missing._1")},
                   dir_,
                   {{"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""},
                    {"XDG_RUNTIME_DIR", ""},
                    {"HOME", dir_},
                    {"XDG_CACHE_HOME", Path("cache")}});
    EXPECT_EQ(closed.Wait().status, 217);
    EXPECT_EQ(ReadAll(Path("a")), "aaaaaa");
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name != "quarvel" && name != "quarvel-window.so") {
      EXPECT_EQ(ReadAll(entry.path()).find("Unable to open"), std::string::npos) << entry.path();
    }
  }
}

// On a terminal: a progress line redrawn in place and a final line, and a failure as a line
// even where a display could show a box; in a pipe, nothing but failures.
TEST_F(CommandLineTest, ProgressAndFailuresOnATerminalOnly) {
  const char* display = ::getenv("QUARVEL_TEST_DISPLAY");
  ASSERT_TRUE(display && *display) << "needs the test display: run through scripts/test.sh";
  WriteAll(Path("quarvel.xml"), Settings("0", "695000"));
  WriteAll(Path("big"), std::string(24 << 20, 'b'));
  const auto onTerminal = [&](const std::string& command) {
    Process script("/usr/bin/script", {"-qec", command, "/dev/null"}, dir_,
                   {{"DISPLAY", display}, {"XDG_RUNTIME_DIR", dir_}, {"TERM", "xterm"}});
    return script.Wait(std::chrono::seconds(30));
  };
  Finished finished = onTerminal("'" + program_ + "' --split -b 8M '" + Path("big") + "'");
  EXPECT_EQ(finished.status, 0) << finished.out;
  EXPECT_NE(finished.out.find("\rbig  "), std::string::npos) << finished.out;
  EXPECT_NE(finished.out.find("% "), std::string::npos);
  EXPECT_NE(finished.out.find("big: 24.0 MiB in "), std::string::npos) << finished.out;
  finished = onTerminal("'" + program_ + "' --split -q -b 8M '" + Path("big") + "'");
  EXPECT_EQ(finished.out, "");
  // On a narrow terminal the line is cut to its width, so that it never wraps; the name
  // gives way before the percentage.
  std::filesystem::rename(Path("big"), Path("a-rather-long-name-for-a-narrow-terminal.iso"));
  finished = onTerminal("stty cols 30; '" + program_ + "' --split -b 8M '" +
                        Path("a-rather-long-name-for-a-narrow-terminal.iso") + "'");
  EXPECT_EQ(finished.status, 0) << finished.out;
  for (size_t at = finished.out.find('\r'); at != std::string::npos;
       at = finished.out.find('\r', at + 1)) {
    const size_t end = finished.out.find("\033[K", at);
    if (end == std::string::npos || end == at + 1) continue;
    EXPECT_LE(end - at - 1, 29u) << finished.out.substr(at + 1, end - at - 1);
    EXPECT_NE(finished.out.substr(at + 1, end - at - 1).find('%'), std::string::npos)
        << finished.out.substr(at + 1, end - at - 1);
  }
  std::filesystem::rename(Path("a-rather-long-name-for-a-narrow-terminal.iso"), Path("big"));
  // A failure is a line on the terminal, not a box that waits for a click.
  finished = onTerminal("'" + program_ + "' --merge '" + Path("gone._1") + "'");
  EXPECT_EQ(finished.status, 217);
  EXPECT_NE(finished.out.find("quarvel: Unable to open file"), std::string::npos) << finished.out;
  // In a pipe: no progress at all.
  finished = Run("0", "695000", {"--split", "-b", "8M", Path("big")});
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.err, "");
}

// Installed where the program's folder cannot be written (a system-wide install), the
// settings are the user's own: read from the file beside the program until the user's
// file exists, and named by --help.
TEST_F(CommandLineTest, ASettingsFileBesideAReadOnlyProgramIsTheDefaultOnly) {
  ASSERT_EQ(::mkdir(Path("config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("data").c_str(), 0700), 0);
  const std::string data = Path("data/f.bin");
  WriteAll(data, "0123456789");
  WriteAll(Path("quarvel.xml"), Settings("0", "4"));
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    // Root writes everywhere: act as a throwaway user to whom the folder is read-only.
    ASSERT_EQ(std::system(("chown -R 54321:54321 " + Path("config") + " " + Path("data")).c_str()),
              0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    prefix = {"--reuid=54321", "--regid=54321", "--clear-groups", program_};
  } else {
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  }
  const auto run = [&](std::vector<std::string> args) {
    const std::string program = prefix.empty() ? program_ : "/usr/bin/setpriv";
    if (!prefix.empty()) args.insert(args.begin(), prefix.begin(), prefix.end());
    Process process(program, args, dir_,
                    {{"DISPLAY", ""},
                     {"WAYLAND_DISPLAY", ""},
                     {"QT_QPA_PLATFORM", ""},
                     {"XDG_RUNTIME_DIR", ""},
                     {"HOME", Path("config")},
                     {"XDG_CONFIG_HOME", Path("config")}});
    return process.Wait();
  };
  Finished finished = run({"--help"});
  EXPECT_NE(finished.out.find("Settings: " + Path("config/quarvel/quarvel.xml") +
                              "\n          (read from " + Path("quarvel.xml") +
                              " until they are first saved)"),
            std::string::npos)
      << finished.out;
  finished = run({data});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(data + "._3"), "89");

  // The user's own file, once there, is the one read.
  std::filesystem::create_directories(Path("config/quarvel"));
  WriteAll(Path("config/quarvel/quarvel.xml"), Settings("0", "5"));
  if (!prefix.empty()) {
    ASSERT_EQ(std::system(("chown -R 54321:54321 " + Path("config")).c_str()), 0);
  }
  finished = run({data});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(ReadAll(data + "._2"), "56789");
  ::chmod(dir_.c_str(), 0700);
}

// Small parts are copied from a buffer and hashed many at a time, beside the copy for a
// file too large to hash in one go: every part's line still matches it, as the peers read
// them, and the last one, cut short, too.
TEST_F(CommandLineTest, ManySmallPartsCarryTheirOwnChecks) {
  const std::string bytes = testing::RandomBytes((1 << 20) + 7);
  WriteAll(Path("data"), bytes);
  const auto shell = [&](const std::string& command) {
    return std::system(("cd " + dir_ + " && " + command + " >/dev/null").c_str());
  };
  for (const char* checksum : {"sfv", "sha256"}) {
    SCOPED_TRACE(checksum);
    const std::string kind = std::string("--checksum=") + checksum;
    Finished finished = Run("0", "10", {"--split", "-b", "1000", kind, Path("data")});
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(Exists(Path("data._1049")));
    EXPECT_FALSE(Exists(Path("data._1050")));
    EXPECT_EQ(ReadAll(Path("data._1049")).size(), 583u);
    EXPECT_EQ(shell(std::string(checksum) == "sfv" ? "cksfv -q -f data.sfv"
                                                   : "sha256sum --quiet -c data.sha256"),
              0);
    ASSERT_EQ(::rename(Path("data").c_str(), Path("kept").c_str()), 0);
    finished = Run("0", "10", {"--merge", Path("data._1")});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(ReadAll(Path("data")) == bytes);
    ASSERT_EQ(shell("rm -f data._* data.sfv data.sha256 kept"), 0);
  }
}

// Every split leaves a run that a merge or a check proves whole or refuses: by default an
// SFV file that cksfv reads, SHA-256 or nothing where asked, and the stored choice for the
// bare form of a file manager's "Open with".
TEST_F(CommandLineTest, EveryRunCarriesItsCheckByDefault) {
  const std::string bytes = testing::RandomBytes(5000);
  const auto sh = [&](const std::string& command) {
    return std::system(("cd " + dir_ + " && (" + command + ") >/dev/null 2>&1").c_str());
  };
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string settings;  // "": the stored values without a checksum choice
    const char* written;   // the checksum file, "" for none
    const char* peer;      // the other tool that proves the run whole
  };
  const std::string stored =
      "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal "
      "defchecksum=\"sha256\" defoperation=\"0\" defspllitsize=\"1000\"/>"
      "</TApplication>\r\n</CONFIG>\r\n";
  const std::vector<Row> rows = {
      {"--split", {"--split", "-b", "1000", Path("f")}, "", "f.sfv", "cksfv -q -f f.sfv"},
      {"open with", {Path("f")}, "", "f.sfv", "cksfv -q -f f.sfv"},
      {"open with, SHA-256 stored",
       {Path("f")},
       stored,
       "f.sha256",
       "sha256sum --quiet -c f.sha256"},
      {"--checksum",
       {"--split", "-b", "1000", "--checksum", Path("f")},
       "",
       "f.sha256",
       "sha256sum --quiet -c f.sha256"},
      {"--checksum=sfv",
       {"--split", "-b", "1000", "--checksum=sfv", Path("f")},
       "",
       "f.sfv",
       "cksfv -q -f f.sfv"},
      {"--checksum=none", {"--split", "-b", "1000", "--checksum=none", Path("f")}, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const char* name : {"f.sfv", "f.sha256", "f", "f._6"}) ::unlink(Path(name).c_str());
    WriteAll(Path("f"), bytes);
    Finished split;
    if (row.settings.empty()) {
      split = Run("0", "1000", row.args);
    } else {
      WriteAll(Path("quarvel.xml"), row.settings);
      Process process(program_, row.args, dir_,
                      {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", dir_}});
      split = process.Wait();
    }
    ASSERT_EQ(split.status, 0) << split.err;
    EXPECT_EQ(ReadAll(Path("f._5")), bytes.substr(4000));
    EXPECT_EQ(Exists(Path("f.sfv")), std::string(row.written) == "f.sfv");
    EXPECT_EQ(Exists(Path("f.sha256")), std::string(row.written) == "f.sha256");
    if (*row.peer) {
      EXPECT_EQ(sh(row.peer), 0);
    }
    ASSERT_EQ(::unlink(Path("f").c_str()), 0);
    const int checked = Run("0", "1000", {"--check", Path("f._1")}).status;
    if (!*row.written) {
      // Nothing to check its bytes against: said, and never "whole".
      EXPECT_EQ(checked, 217);
      continue;
    }
    EXPECT_EQ(checked, 0);
    // A lost last part, or a changed byte, is refused with the defaults: by the merge before
    // the joined file takes its name, and by the check.
    ASSERT_EQ(::rename(Path("f._5").c_str(), Path("kept").c_str()), 0);
    EXPECT_EQ(Run("0", "1000", {"--merge", Path("f._1")}).status, 217);
    EXPECT_EQ(Run("0", "1000", {"--check", Path("f._1")}).status, 217);
    EXPECT_FALSE(Exists(Path("f")));
    ASSERT_EQ(::rename(Path("kept").c_str(), Path("f._5").c_str()), 0);
    std::string changed = bytes.substr(1000, 1000);
    changed[500] ^= 1;
    WriteAll(Path("f._2"), changed);
    const Finished check = Run("0", "1000", {"--check", Path("f._1")});
    EXPECT_EQ(check.status, 217);
    EXPECT_NE(check.err.find("f._2\""), std::string::npos) << check.err;
    EXPECT_EQ(Run("0", "1000", {"--merge", Path("f._1")}).status, 217);
    EXPECT_FALSE(Exists(Path("f")));
    WriteAll(Path("f._2"), bytes.substr(1000, 1000));
    EXPECT_EQ(Run("0", "1000", {"--merge", Path("f._1")}).status, 0);
    EXPECT_TRUE(ReadAll(Path("f")) == bytes);
  }
}

// A check with recovery parts says whether they can rebuild what is damaged; either way a
// damaged run does not end with 0.
TEST_F(CommandLineTest, ACheckWithRecoveryPartsSaysWhatTheyCanRebuild) {
  const std::string bytes = testing::RandomBytes(5000);
  WriteAll(Path("r"), bytes);
  ASSERT_EQ(Run("0", "1000", {"--split", "-b", "1000", "--recovery=1", Path("r")}).status, 0);
  EXPECT_EQ(Run("0", "1000", {"--check", Path("r._1")}).status, 0);
  ASSERT_EQ(::unlink(Path("r._3").c_str()), 0);
  const Finished one = Run("0", "1000", {"--check", Path("r._1")});
  EXPECT_EQ(one.status, 217);
  EXPECT_NE(one.err.find("--repair"), std::string::npos) << one.err;
  ASSERT_EQ(::unlink(Path("r._4").c_str()), 0);
  const Finished two = Run("0", "1000", {"--check", Path("r._1")});
  EXPECT_EQ(two.status, 217);
  EXPECT_NE(two.err.find("r._4\""), std::string::npos) << two.err;
  EXPECT_FALSE(Exists(Path("r._3")));  // nothing written
}

// A run that comes with another tool's PAR2 set, as from a Usenet post: --check names what
// is lost, --merge and --repair rebuild it, and par2 then finds the run whole.
TEST_F(CommandLineTest, AnotherToolsPar2SetRepairsTheRun) {
  const std::string bytes = testing::RandomBytes(5000);
  WriteAll(Path("p"), bytes);
  ASSERT_EQ(Run("0", "1000",
                {"--split", "-b", "1000", "--suffix-style=001", "--checksum=none", Path("p")})
                .status,
            0);
  const std::string par2 = "cd '" + dir_ + "' && par2 ";
  ASSERT_EQ(std::system((par2 + "create -q -q -s1000 -c2 p.par2 p.00? >/dev/null").c_str()), 0);
  ASSERT_EQ(::unlink(Path("p").c_str()), 0);
  ASSERT_EQ(::unlink(Path("p.002").c_str()), 0);
  WriteAll(Path("p.005"), "x" + bytes.substr(4001));
  const Finished check = Run("0", "1000", {"--check", Path("p.001")});
  EXPECT_EQ(check.status, 217);
  EXPECT_NE(check.err.find("p.002\": missing"), std::string::npos) << check.err;
  EXPECT_NE(check.err.find("p.005\": changed"), std::string::npos) << check.err;
  const Finished merge = Run("0", "1000", {"--merge", Path("p.001")});
  EXPECT_EQ(merge.status, 0) << merge.err;
  EXPECT_TRUE(ReadAll(Path("p")) == bytes);
  const Finished repair = Run("0", "1000", {"--repair", Path("p.001")});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(Run("0", "1000", {"--check", Path("p.001")}).status, 0);
  EXPECT_EQ(std::system((par2 + "verify -q -q p.par2 >/dev/null").c_str()), 0);
}

// A split removes only what an earlier split of the file left: the user's own files under
// the names around the run stay, and one that a merge would read refuses the split.
TEST_F(CommandLineTest, ASplitKeepsTheUsersFilesBesideTheRun) {
  WriteAll(Path("d"), testing::RandomBytes(3000));
  WriteAll(Path("d.rec1"), "notes");
  WriteAll(Path("d.par2"), "a recovery set of the user's");
  EXPECT_EQ(Run("0", "1000", {"--split", "-b", "1000", Path("d")}).status, 0);
  EXPECT_EQ(ReadAll(Path("d.rec1")), "notes");
  EXPECT_EQ(ReadAll(Path("d.par2")), "a recovery set of the user's");
  // The earlier split's tail and checksum file go with a split into fewer parts.
  EXPECT_EQ(Run("0", "1000", {"--split", "-b", "2000", Path("d")}).status, 0);
  EXPECT_FALSE(Exists(Path("d._3")));
  EXPECT_EQ(Run("0", "1000", {"--check", Path("d._1")}).status, 0);
  WriteAll(Path("d.sfv"), "photo.jpg 00000000\n");
  const Finished refused = Run("0", "1000", {"--split", "-b", "1000", Path("d")});
  EXPECT_EQ(refused.status, 217);
  EXPECT_NE(refused.err.find("d.sfv\""), std::string::npos) << refused.err;
  EXPECT_EQ(ReadAll(Path("d.sfv")), "photo.jpg 00000000\n");
  EXPECT_FALSE(Exists(Path("d._3")));
}

// Names whose first part fits but whose unfinished-split marker would not, under the usual
// limit of 255 bytes, split and merge all the same.
TEST_F(CommandLineTest, ALongNameWhoseFirstPartFitsCanBeSplit) {
  const std::string name = Path(std::string(248, 'n'));
  const std::string bytes = testing::RandomBytes(2500);
  WriteAll(name, bytes);
  const Finished split = Run("0", "1000", {"--split", "-b", "1000", name});
  ASSERT_EQ(split.status, 0) << split.err;
  ASSERT_EQ(::unlink(name.c_str()), 0);
  EXPECT_EQ(Run("0", "1000", {"--merge", name + "._1"}).status, 0);
  EXPECT_TRUE(ReadAll(name) == bytes);
  // While its marker stands, the run is not joined.
  WriteAll(
      name + "._~",
      "Quarvel did not finish the split that wrote these parts: they are not the whole file.\n");
  EXPECT_EQ(Run("0", "1000", {"--merge", "-o", Path("j"), name + "._1"}).status, 217);
}

// A check says 0 only where a merge would join the run as it is: whatever the merge refuses,
// the check refuses too, and a run the merge takes is one the check takes.
TEST_F(CommandLineTest, ACheckRefusesWhatAMergeRefuses) {
  const std::string bytes = testing::RandomBytes(5000);
  const auto fresh = [&](const std::vector<std::string>& options) {
    std::filesystem::remove_all(Path("c"));
    std::filesystem::create_directories(Path("c"));
    WriteAll(Path("c/x"), bytes);
    std::vector<std::string> args = {"--split", "-b", "1000"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(Path("c/x"));
    ASSERT_EQ(Run("0", "1000", args).status, 0);
    ASSERT_EQ(::unlink(Path("c/x").c_str()), 0);
  };
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::function<void()> change;
    const char* first;
    int status;  // of the check and of the merge alike
  };
  const std::vector<Case> cases = {
      {"the other naming's first part", {"--suffix-style=001"}, [] {}, "c/x._1", 217},
      {"a part after a gap", {}, [&] { WriteAll(Path("c/x._9"), "stray"); }, "c/x._1", 217},
      {"a part after a run with a recovery set",
       {"--recovery=1"},
       [&] { WriteAll(Path("c/x._6"), "stray"); },
       "c/x._1",
       217},
      {"a wrong line beside a recovery set",
       {"--recovery=1", "--checksum=sfv"},
       [&] {
         std::string sfv = ReadAll(Path("c/x.sfv"));
         sfv.replace(sfv.find("x._2 ") + 5, 8, "DEADBEEF");
         WriteAll(Path("c/x.sfv"), sfv);
       },
       "c/x._1",
       217},
      {"a part listed twice, one line wrong",
       {},
       [&] { WriteAll(Path("c/x.sfv"), "x._3 DEADBEEF\n" + ReadAll(Path("c/x.sfv"))); },
       "c/x._1",
       217},
      {"a checksum file of another user's",
       {"--checksum=none"},
       [&] {
         ASSERT_EQ(std::system(("cd " + Path("c") + " && sha256sum x._* > x.sha256").c_str()), 0);
         ASSERT_EQ(::chown(Path("c/x.sha256").c_str(), 54321, 54321), 0);
       },
       "c/x._1",
       217},
      {"a checksum file of absolute paths",
       {"--checksum=none"},
       [&] {
         ASSERT_EQ(
             std::system(("cd " + Path("c") + " && sha256sum \"$PWD\"/x._* > x.sha256").c_str()),
             0);
       },
       "c/x._1",
       0},
      {"a listed part far beyond the run",
       {},
       [&] { WriteAll(Path("c/x.sfv"), ReadAll(Path("c/x.sfv")) + "x._9999999999999 00000000\n"); },
       "c/x._1",
       217},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh(c.options);
    c.change();
    const Finished check = Run("0", "1000", {"--check", Path(c.first)});
    EXPECT_EQ(check.status, c.status) << check.err;
    const Finished merge = Run("0", "1000", {"--merge", Path(c.first)});
    EXPECT_EQ(merge.status, c.status) << merge.err;
    EXPECT_EQ(Exists(Path("c/x")), c.status == 0);
  }
}

// What a split cannot tell for its own stays and refuses it: a part after a gap, which a
// merge of the new run would refuse; and a file of the user's under the short marker name
// holds up nothing. An earlier tail that cannot be removed refuses the split before it
// writes, leaving the earlier run whole.
TEST_F(CommandLineTest, ASplitRefusesWhatWouldSpoilItsRun) {
  std::filesystem::create_directories(Path("s"));
  const std::string x = Path("s/x");
  WriteAll(x, testing::RandomBytes(5000));
  WriteAll(Path("s/x._9"), "notes");
  Finished split = Run("0", "1000", {"--split", "-b", "1000", x});
  EXPECT_EQ(split.status, 217);
  EXPECT_NE(split.err.find("x._9\""), std::string::npos) << split.err;
  EXPECT_FALSE(Exists(x + "._1"));
  ASSERT_EQ(::unlink(Path("s/x._9").c_str()), 0);

  WriteAll(x + "._~", "a note of the user's");
  EXPECT_EQ(Run("0", "1000", {"--split", "-b", "1000", x}).status, 0);
  EXPECT_EQ(Run("0", "1000", {"--merge", "-o", Path("joined"), x + "._1"}).status, 0);
  EXPECT_EQ(ReadAll(x + "._~"), "a note of the user's");

  // The earlier run of 5 parts, re-split into 3 with its fifth part immutable.
  ASSERT_EQ(std::system(("chattr +i " + x + "._5").c_str()), 0);
  split = Run("0", "1000", {"--split", "-b", "2000", x});
  ASSERT_EQ(std::system(("chattr -i " + x + "._5").c_str()), 0);
  EXPECT_EQ(split.status, 217);
  EXPECT_NE(split.err.find("x._5\""), std::string::npos) << split.err;
  EXPECT_EQ(Run("0", "1000", {"--check", x + "._1"}).status, 0);
  EXPECT_TRUE(Exists(x + "._4"));
}

}  // namespace
}  // namespace quarvel
