// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <vector>

#include "settings/settingsstore.h"
#include "tests/testfiles.h"

namespace quarvel {
namespace {

using testing::Exists;
using testing::ReadAll;
using testing::WriteAll;

const char* const kFourLines =
    "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal defoperation=\"0\" "
    "defspllitsize=\"695000\"/></TApplication>\r\n</CONFIG>\r\n";

class SettingsStoreTest : public testing::TempDirTest {
 protected:
  std::string path() const { return Path("quarvel.xml"); }
};

TEST(SettingsPath, IsTheExecutableWithXmlExtension) {
  EXPECT_EQ(SettingsPathFor("/opt/quarvel/quarvel"), "/opt/quarvel/quarvel.xml");
  EXPECT_EQ(SettingsPathFor("/opt/q/splitter.bin"), "/opt/q/splitter.xml");
}

// Where the settings live: beside a program in a folder of its own that can be written (a
// build run in place, a per-user install), the user's folder otherwise; and for a program
// installed under /usr always the user's folder, root's too, the file beside the program
// being read as a default only.
TEST_F(SettingsStoreTest, ASystemInstallKeepsSettingsInTheUsersFolderOnly) {
  ::setenv("XDG_CONFIG_HOME", Path("config").c_str(), 1);
  ASSERT_EQ(::mkdir(Path("config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("build").c_str(), 0755), 0);
  std::filesystem::create_directories(Path("root/usr/lib/quarvel"));
  struct Row {
    std::string program, path, fallback;
  };
  const std::vector<Row> rows = {
      {Path("build/quarvel"), Path("build/quarvel.xml"), ""},
      {"/usr/lib/quarvel/quarvel", Path("config/quarvel/quarvel.xml"),
       "/usr/lib/quarvel/quarvel.xml"},
      {Path("root/usr/lib/quarvel/quarvel"), Path("config/quarvel/quarvel.xml"),
       Path("root/usr/lib/quarvel/quarvel.xml")},
  };
  for (const Row& row : rows) {
    const SettingsLocation location = SettingsLocationFor(row.program);
    EXPECT_EQ(location.path, row.path) << row.program;
    EXPECT_EQ(location.fallback, row.fallback) << row.program;
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

// A settings folder that cannot be looked into is reported, as an unreadable settings file
// is, not taken for no settings (which would silently bring back the defaults).
TEST_F(SettingsStoreTest, AnUnreadableSettingsFolderIsReported) {
  ASSERT_EQ(::mkdir(Path("own").c_str(), 0700), 0);
  WriteAll(path(), "<CONFIG/>");
  const std::string own = Path("own/quarvel.xml");
  const std::string text = testing::FailureInChild(
      [&] {
        SettingsStore store(SettingsLocation(own, path()));
        store.RestoreSettings();
      },
      [&] {
        // Root reads every folder: a throwaway user stands in.
        if (::geteuid() == 0) {
          if (::chmod(dir_.c_str(), 0755) != 0 || ::setresgid(54321, 54321, 54321) != 0 ||
              ::setresuid(54321, 54321, 54321) != 0) {
            ::_exit(4);
          }
        } else {
          ::chmod(Path("own").c_str(), 0);
        }
      });
  ::chmod(Path("own").c_str(), 0700);
  EXPECT_EQ(text, "Unable to open file \"" + own + "\"");
}

TEST_F(SettingsStoreTest, FirstRunRestoresDefaultsAndItsCloseWritesTheFourLines) {
  SettingsStore store(path());
  store.RestoreSettings();
  EXPECT_EQ(store.StoredValues[0].Value, "695000");
  EXPECT_EQ(store.StoredValues[1].Value, "0");
  EXPECT_FALSE(Exists(path()));  // restoring alone never writes
  store.SaveSettings();
  EXPECT_EQ(ReadAll(path()), kFourLines);
}

TEST_F(SettingsStoreTest, NothingIsSavedBeforeARestore) {
  SettingsStore store(path());
  bool saving = false;
  store.OnSavingProperties = [&] { saving = true; };
  store.SaveSettings();
  EXPECT_FALSE(saving);
  EXPECT_FALSE(Exists(path()));
}

TEST_F(SettingsStoreTest, AnUnchangedSaveLeavesTheFileAndItsTimeAlone) {
  WriteAll(path(), kFourLines);
  struct utimbuf old {
    1000000000, 1000000000
  };
  ASSERT_EQ(::utime(path().c_str(), &old), 0);
  SettingsStore store(path());
  store.RestoreSettings();
  store.SaveSettings();
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);

  // A change made meanwhile by the user is written.
  store.OnSavingProperties = [&] { store.StoredValues[1].Value = "2"; };
  store.SaveSettings();
  EXPECT_NE(ReadAll(path()).find("defoperation=\"2\""), std::string::npos);
}

TEST_F(SettingsStoreTest, SaveReadsTheFileAgainAndKeepsOtherPeoplesChanges) {
  WriteAll(path(), kFourLines);
  SettingsStore store(path());
  store.RestoreSettings();
  WriteAll(path(), "<CONFIG><Extra/></CONFIG>");
  store.SaveSettings();
  EXPECT_EQ(ReadAll(path()),
            "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <Extra/>\r\n  <TApplication><FormPrincipal "
            "defoperation=\"0\" defspllitsize=\"695000\"/></TApplication>\r\n</CONFIG>\r\n");
}

TEST_F(SettingsStoreTest, ASaveInsideASaveSharesTheDocumentAndWritesOnce) {
  SettingsStore store(path());
  store.RestoreSettings();
  int depth = 0;
  bool writtenByInner = true;
  store.OnSavingProperties = [&] {
    if (depth++ > 0) return;
    store.StoredValues[0].Value = "123";
    store.SaveSettings();  // as a close handled from the event pump would
    writtenByInner = Exists(path());
  };
  store.SaveSettings();
  EXPECT_FALSE(writtenByInner);
  EXPECT_NE(ReadAll(path()).find("defspllitsize=\"123\""), std::string::npos);
}

TEST_F(SettingsStoreTest, FailuresLeaveNoDocumentBehind) {
  WriteAll(path(), "<config/>");
  SettingsStore store(path());
  EXPECT_EQ(testing::FailureText([&] { store.RestoreSettings(); }),
            "XML file has wrong root element name");
  // Nothing was restored, so a close saves nothing over the file it could not read.
  store.SaveSettings();
  EXPECT_EQ(ReadAll(path()), "<config/>");
  // The next attempt starts again from the file.
  WriteAll(path(),
           "<CONFIG><TApplication><FormPrincipal defspllitsize=\"5\"/></TApplication></CONFIG>");
  store.RestoreSettings();
  EXPECT_EQ(store.StoredValues[0].Value, "5");

  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_EQ(::mkdir(path().c_str(), 0755), 0);
  EXPECT_EQ(testing::FailureText([&] { store.SaveSettings(); }),
            "Unable to create file \"" + path() + "\"");
  ASSERT_EQ(::rmdir(path().c_str()), 0);
  store.SaveSettings();  // every later close tries the whole save again
  EXPECT_TRUE(Exists(path()));
}

// With a place of the user's own: the file beside the program is read until the user's
// exists, and every save goes to the user's, in a folder made for it; the other file is
// never written.
TEST_F(SettingsStoreTest, AUserFileTakesOverFromTheDefaultBesideTheProgram) {
  const std::string beside = path();
  const std::string own = Path("home/.config/quarvel/quarvel.xml");
  const std::string shipped =
      "<CONFIG><TApplication><FormPrincipal defoperation=\"1\" "
      "defspllitsize=\"7\"/></TApplication></CONFIG>";
  WriteAll(beside, shipped);
  SettingsStore store(SettingsLocation(own, beside));
  store.RestoreSettings();
  EXPECT_EQ(store.StoredValues[0].Value, "7");
  EXPECT_EQ(store.StoredValues[1].Value, "1");
  store.OnSavingProperties = [&] { store.StoredValues[1].Value = "2"; };
  store.SaveSettings();
  EXPECT_EQ(ReadAll(beside), shipped);
  EXPECT_EQ(
      ReadAll(own),
      "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal defoperation=\"2\" "
      "defspllitsize=\"7\"/></TApplication>\r\n</CONFIG>\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path("home/.config/quarvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  SettingsStore again(SettingsLocation(own, beside));
  again.RestoreSettings();
  EXPECT_EQ(again.StoredValues[1].Value, "2");
}

}  // namespace
}  // namespace quarvel
