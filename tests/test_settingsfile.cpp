// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/failure.h"
#include "settings/settingsfile.h"
#include "tests/testfiles.h"

namespace quarvel {
namespace {

using testing::FailureText;

// Parse and Serialize with no write in between, so a difference between input and result comes
// from the writer's layout alone. The path is a label for messages; the bytes come from the
// argument.
std::string Rewritten(const std::string& bytes) {
  return SettingsDocument::Parse(bytes, "/x/quarvel.xml").Serialize();
}

TEST(SettingsFile, ANewDocumentWritesTheFourLineFile) {
  SettingsDocument document;
  // Written in the opposite order to the expected output: defoperation comes out first whatever
  // the order of the calls.
  document.WriteValue("defspllitsize", "695000");
  document.WriteValue("defoperation", "0");
  EXPECT_TRUE(document.changed());
  EXPECT_EQ(document.Serialize(),
            "<?xml version=\"1.0\"?>\r\n"
            "<CONFIG>\r\n"
            "  <TApplication><FormPrincipal defoperation=\"0\" defspllitsize=\"695000\"/>"
            "</TApplication>\r\n"
            "</CONFIG>\r\n");
}

TEST(SettingsFile, ItsOwnFileReadsBackToTheSameBytes) {
  const std::string own =
      "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal defoperation=\"-1\" "
      "defspllitsize=\"12\"/></TApplication>\r\n</CONFIG>\r\n";
  // Bytes already in the writer's layout must pass through untouched, or a load and save would
  // alter a file nobody edited.
  EXPECT_EQ(Rewritten(own), own);
  SettingsDocument document = SettingsDocument::Parse(own, "/x");
  EXPECT_EQ(document.ReadValue("defoperation", "0"), "-1");
  EXPECT_EQ(document.ReadValue("defspllitsize", "695000"), "12");
  // Writing the value the file already holds does not mark the document changed. The stored "-1"
  // differs from the default "0" used above, so a read that missed the attribute would show.
  document.WriteValue("defoperation", "-1");
  EXPECT_FALSE(document.changed());
}

TEST(SettingsFile, HandEditedExtrasAreKeptInTheWrittenLayout) {
  const std::string edited =
      "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n"
      "<!-- mine -->\n"
      "<CONFIG>\n"
      "    <TApplication>\n"
      "        <FormPrincipal zz=\"1\" defspllitsize=\"10\" a=\"q\" b=\"p\" defoperation=\"2\"/>\n"
      "        <Other/>\n"
      "    </TApplication>\n"
      "\t<Note kind=\"x\">line one\nline &amp; two</Note>\n"
      "\t<Mixed>a<b/>c</Mixed>\n"
      "\t<Raw><![CDATA[<kept>]]></Raw>\n"
      "\t<?tool run fast?>\n"
      "</CONFIG>\n";
  // The encoding is dropped but version 1.1 stays. Foreign attributes come first, sorted by name,
  // then the two settings. Line ends become CRLF, even inside the Note text. Mixed gets no
  // indentation, since added spaces would become part of its text, and FormPrincipal takes a line
  // of its own here because TApplication has a second child.
  EXPECT_EQ(
      Rewritten(edited),
      "<?xml version=\"1.1\"?>\r\n"
      "<!-- mine -->\r\n"
      "<CONFIG>\r\n"
      "  <TApplication>\r\n"
      "    <FormPrincipal a=\"q\" b=\"p\" zz=\"1\" defoperation=\"2\" defspllitsize=\"10\"/>\r\n"
      "    <Other/>\r\n"
      "  </TApplication>\r\n"
      "  <Note kind=\"x\">line one\r\nline &amp; two</Note>\r\n"
      "  <Mixed>a<b/>c</Mixed>\r\n"
      "  <Raw><![CDATA[<kept>]]></Raw>\r\n"
      "  <?tool run fast?>\r\n"
      "</CONFIG>\r\n");
}

TEST(SettingsFile, ValuesAreEscapedAndReadBackUnchanged) {
  const std::string awkward = "a\"b&c<d>e\tf\ng\rh 'i'";
  SettingsDocument document;
  document.WriteValue("defspllitsize", awkward);
  const std::string bytes = document.Serialize();
  // Tab, newline and carriage return must be written as character references: an XML reader turns
  // the raw characters into spaces in an attribute value. The ">" and the single quotes need no
  // escape inside double quotes.
  EXPECT_NE(bytes.find("defspllitsize=\"a&quot;b&amp;c&lt;d>e&#x9;f&#xA;g&#xD;h 'i'\""),
            std::string::npos)
      << bytes;
  EXPECT_EQ(SettingsDocument::Parse(bytes, "/x").ReadValue("defspllitsize", ""), awkward);
}

// A reader turns every raw CR and CR LF into LF, in text as in values: a CR that the
// document holds reads back only from a reference, and a LF written as CR LF reads back as
// the LF it was. Written, read and written again, the same document and the same bytes.
TEST(SettingsFile, CarriageReturnsAndLineFeedsReadBackAsTheyWere) {
  struct Row {
    std::string file;     // what the document is read from
    std::string written;  // what the writer makes of it
    std::string value;    // defspllitsize as it reads, before and after
  };
  const std::string form = "<CONFIG><TApplication><FormPrincipal defspllitsize=";
  const std::string head = "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  ";
  const std::vector<Row> rows = {
      {"<CONFIG><Note>a&#xD;b&#xD;&#xA;c&#xA;d</Note></CONFIG>",
       head + "<Note>a&#xD;b&#xD;\r\nc\r\nd</Note>\r\n</CONFIG>\r\n", "695000"},
      // Raw line ends of the file are LF to the reader, whichever it was.
      {"<CONFIG><Note>a\rb\r\nc\nd</Note></CONFIG>",
       head + "<Note>a\r\nb\r\nc\r\nd</Note>\r\n</CONFIG>\r\n", "695000"},
      {"<CONFIG>&#xD;x<a/></CONFIG>", "<?xml version=\"1.0\"?>\r\n<CONFIG>&#xD;x<a/></CONFIG>\r\n",
       "695000"},
      {form + "\"a&#xD;b&#xD;&#xA;c&#xA;d\"/></TApplication></CONFIG>",
       head + "<TApplication><FormPrincipal defspllitsize=\"a&#xD;b&#xD;&#xA;c&#xA;d\"/>"
              "</TApplication>\r\n</CONFIG>\r\n",
       "a\rb\r\nc\nd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const SettingsDocument read = SettingsDocument::Parse(row.file, "/f/q.xml");
    EXPECT_EQ(read.ReadValue("defspllitsize", "695000"), row.value);
    const std::string once = read.Serialize();
    EXPECT_EQ(once, row.written);
    const SettingsDocument again = SettingsDocument::Parse(once, "/f/q.xml");
    EXPECT_EQ(again.ReadValue("defspllitsize", "695000"), row.value);
    EXPECT_EQ(again.Serialize(), once);
  }
  // A value set by the window, not read from a file, the same.
  SettingsDocument set;
  set.WriteValue("defspllitsize", "a\rb\r\nc\nd");
  EXPECT_EQ(SettingsDocument::Parse(set.Serialize(), "/f/q.xml").ReadValue("defspllitsize", ""),
            "a\rb\r\nc\nd");
}

TEST(SettingsFile, MissingPiecesReadAsDefaultsAndAreCreatedOnWrite) {
  // Each text stops one level deeper: no TApplication, no FormPrincipal, then no attribute. One
  // write must bring all three to the same bytes.
  for (const char* text : {"<CONFIG/>", "<CONFIG><TApplication/></CONFIG>",
                           "<CONFIG><TApplication><FormPrincipal/></TApplication></CONFIG>"}) {
    SettingsDocument document = SettingsDocument::Parse(text, "/x");
    EXPECT_EQ(document.ReadValue("defoperation", "0"), "0") << text;
    // The value equals the default just read, yet it counts as a change because the attribute was
    // absent. Comparing with the default instead would leave it out of the file.
    document.WriteValue("defoperation", "0");
    EXPECT_TRUE(document.changed());
    EXPECT_EQ(document.Serialize(),
              "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal "
              "defoperation=\"0\"/></TApplication>\r\n</CONFIG>\r\n");
  }
  // An attribute that is present but empty is the empty text, not the default.
  EXPECT_EQ(
      SettingsDocument::Parse(
          "<CONFIG><TApplication><FormPrincipal defoperation=\"\"/></TApplication></CONFIG>", "/x")
          .ReadValue("defoperation", "0"),
      "");
}

TEST(SettingsFile, ReadingFailuresSayWhereAndWhy) {
  struct Row {
    std::string bytes, message;
  };
  // This prefix is 37 characters long, so an attribute appended to it starts at position 38. In
  // the duplicate row, a="1" fills 38 to 42, a space is 43, and the second a is reported at 44. In
  // the "1 & 2" row the ampersand is at 55 and the error at 56, on the space that cannot start an
  // entity name, while "<" is reported at its own position, 55.
  const std::string form = "<CONFIG><TApplication><FormPrincipal ";
  const Row rows[] = {
      {"", "(line 1 pos 1): Root element is missing"},
      {"<?xml version=\"1.0\"?>\r\n", "(line 2 pos 1): Root element is missing"},
      {"<CONFIG>\n  <a>\n</CONFIG>\n", "(line 3 pos 3): mismatched tag"},
      {form + "a=\"1\" a=\"2\"/></TApplication></CONFIG>", "(line 1 pos 44): duplicate attribute"},
      {"<CONFIG/>\r\ntrailing words", "(line 2 pos 1): junk after document element"},
      {"<CONFIG/><CONFIG/>", "(line 1 pos 10): junk after document element"},
      {form + "defspllitsize=\"1 & 2\"/></TApplication></CONFIG>",
       "(line 1 pos 56): not well-formed (invalid token)"},
      {form + "defspllitsize=\"1 < 2\"/></TApplication></CONFIG>",
       "(line 1 pos 55): not well-formed (invalid token)"},
      {"<CONFIG>&nowhere;</CONFIG>", "(line 1 pos 9): undefined entity"},
      {"<CONFIG>\x01</CONFIG>", "(line 1 pos 9): not well-formed (invalid token)"},
      {"<CONFIG>\xff\xfe</CONFIG>", "(line 1 pos 9): not well-formed (invalid token)"},
      {"<CONFIG>\n<a>", "(line 2 pos 4): no element found"},
  };
  for (const auto& row : rows) {
    // Names the input when a row fails, since the rows share one assertion.
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(FailureText([&] { SettingsDocument::Parse(row.bytes, "/s/q.xml"); }),
              "In 'file:///s/q.xml' " + row.message);
  }
  // Element names are case-sensitive, so "config" is refused, and so is a known inner element used
  // as the root. This message carries neither file nor position, unlike the syntax errors above.
  for (const char* wrongRoot : {"<config/>", "<TApplication/>"}) {
    EXPECT_EQ(FailureText([&] { SettingsDocument::Parse(wrongRoot, "/s/q.xml"); }),
              "XML file has wrong root element name");
  }
}

TEST(SettingsFile, EntitiesOfTheFileAreExpandedAndNothingOutsideIsLoaded) {
  const std::string internal =
      "<!DOCTYPE CONFIG [<!ENTITY x \"forty-two\">]>"
      "<CONFIG><TApplication><FormPrincipal defspllitsize=\"&x;\"/></TApplication></CONFIG>";
  EXPECT_EQ(SettingsDocument::Parse(internal, "/x").ReadValue("defspllitsize", ""), "forty-two");

  // An outside entity is never fetched: in text it is left out, in a value it is refused.
  const std::string inText =
      "<!DOCTYPE CONFIG [<!ENTITY x SYSTEM "
      "\"file:///etc/passwd\">]><CONFIG><Note>&x;</Note></CONFIG>";
  // With the reference left out, Note has no content and is written as an empty element. The
  // DOCTYPE is not written back either.
  EXPECT_EQ(SettingsDocument::Parse(inText, "/x").Serialize(),
            "<?xml version=\"1.0\"?>\r\n<CONFIG><Note/></CONFIG>\r\n");
  const std::string inValue =
      "<!DOCTYPE CONFIG [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<CONFIG><TApplication><FormPrincipal defspllitsize=\"&x;\"/></TApplication></CONFIG>";
  EXPECT_NE(FailureText([&] {
              SettingsDocument::Parse(inValue, "/x");
            }).find("reference to external entity in attribute"),
            std::string::npos);

  // Entities expanding into each other by the thousand are refused before they are used.
  std::string chain = "<!DOCTYPE CONFIG [<!ENTITY e0 \"x\">";
  // Each entity refers to the one before, so expanding e99999 would go through 99,999 further
  // levels down to e0. With e0 there are 100,000 declarations, and it is their number that the
  // message names.
  for (int i = 1; i < 100000; ++i) {
    chain += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + ";\">";
  }
  chain += "]><CONFIG>&e99999;</CONFIG>";
  EXPECT_NE(FailureText([&] {
              SettingsDocument::Parse(chain, "/x");
            }).find("too many entity declarations"),
            std::string::npos);
}

// Depth costs the writer twice (a stack, and indentation that grows with the square of
// it), so a file nested deeper than any real one is refused where it is read.
TEST(SettingsFile, NestingIsLimitedWhereTheFileIsRead) {
  // The depth counts the root: CONFIG is level 1 and the loops add depth - 1 nested elements, so
  // nested(1000) is exactly at the limit.
  const auto nested = [](int depth) {
    std::string text = "<CONFIG>\n";
    for (int i = 1; i < depth; ++i) text += "<a>";
    for (int i = 1; i < depth; ++i) text += "</a>";
    return text + "</CONFIG>";
  };
  SettingsDocument document = SettingsDocument::Parse(nested(1000), "/x");
  // The new elements go directly under CONFIG, not at the bottom of the nest, so the written file
  // is still 1000 deep and can be read again.
  document.WriteValue("defoperation", "1");
  EXPECT_EQ(SettingsDocument::Parse(document.Serialize(), "/x").ReadValue("defoperation", ""), "1");
  for (int depth : {1001, 100000}) {
    EXPECT_EQ(FailureText([&] { SettingsDocument::Parse(nested(depth), "/s/q.xml"); }),
              "In 'file:///s/q.xml' (line 2 pos 3001): elements nested more than 1000 deep");
  }
}

// A suite name of its own is needed: GoogleTest does not allow TEST and TEST_F with different
// fixtures in one suite.
class SettingsFileOnDisk : public testing::TempDirTest {};

TEST_F(SettingsFileOnDisk, MissingFileOrFolderReadsAsEmptyConfig) {
  // The default "7" appears in no file here, so getting it back shows that the load succeeded and
  // found no value.
  EXPECT_EQ(SettingsDocument::Load(Path("none.xml")).ReadValue("defoperation", "7"), "7");
  ASSERT_EQ(::mkdir(Path("dir.xml").c_str(), 0755), 0);
  EXPECT_EQ(SettingsDocument::Load(Path("dir.xml")).ReadValue("defoperation", "7"), "7");
  SettingsDocument document;
  document.WriteValue("defoperation", "1");
  // A folder at the path is tolerated when loading but must fail when saving, or the settings
  // would be lost without a word.
  EXPECT_EQ(FailureText([&] { document.Save(Path("dir.xml")); }),
            "Unable to create file \"" + Path("dir.xml") + "\"");
}

// Nothing at the settings path is waited on or read without end.
TEST_F(SettingsFileOnDisk, AFifoOrDeviceIsRefusedAtOnce) {
  // Opening a FIFO normally blocks until the other end is opened, and /dev/zero never reaches an
  // end, so an ordinary open and read would hang on one or the other.
  ASSERT_EQ(::mkfifo(Path("fifo.xml").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", Path("zero.xml").c_str()), 0);
  for (const std::string& path : {Path("fifo.xml"), Path("zero.xml")}) {
    EXPECT_EQ(testing::FailureInChild([&] { SettingsDocument::Load(path); }, {}, 3),
              "Unable to open file \"" + path + "\"");
    SettingsDocument document;
    document.WriteValue("defoperation", "1");
    EXPECT_EQ(testing::FailureInChild([&] { document.Save(path); }, {}, 3),
              "Unable to create file \"" + path + "\"");
  }
}

// A file far larger than any settings file is refused, naming it, before it is read: a
// 100 MB file held up every start for most of a minute.
TEST_F(SettingsFileOnDisk, AHugeFileIsRefusedUnread) {
  // The two tags take 8 + 9 = 17 bytes, so the spaces bring the file to exactly 1,048,576 bytes,
  // the largest size accepted.
  const std::string fits = "<CONFIG>" + std::string((1 << 20) - 17, ' ') + "</CONFIG>";
  ASSERT_EQ(fits.size(), size_t{1} << 20);
  testing::WriteAll(Path("fits.xml"), fits);
  EXPECT_EQ(SettingsDocument::Load(Path("fits.xml")).ReadValue("defoperation", "0"), "0");
  // One byte over the limit. White space after the root element is valid XML, so the size is the
  // sole reason to refuse it.
  testing::WriteAll(Path("huge.xml"), fits + " ");
  EXPECT_EQ(testing::FailureText([&] { SettingsDocument::Load(Path("huge.xml")); }),
            "Unable to open file \"" + Path("huge.xml") + "\": a settings file is at most 1 MiB");
}

TEST_F(SettingsFileOnDisk, SaveReplacesTheFileWholeAndKeepsItsMode) {
  const std::string path = Path("q.xml");
  testing::WriteAll(path, "<CONFIG/>");
  // 0640 is not what a new file gets under the common umask of 022, so a save that created a
  // replacement without copying the mode would be noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  SettingsDocument document = SettingsDocument::Load(path);
  document.WriteValue("defoperation", "2");
  document.Save(path);
  EXPECT_EQ(testing::ReadAll(path), document.Serialize());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The single entry is q.xml itself: a save must leave no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

// A new settings file gets the umask's mode from the kernel: the umask is never changed for
// the moment, which would change it for every thread of the program (a file another one
// made meanwhile would be world-writable). Here a call of umask ends the process.
TEST_F(SettingsFileOnDisk, SavingANewFileLeavesTheUmaskAlone) {
  const std::string path = Path("new.xml");
  const std::string text = testing::FailureInChild(
      [&] {
        SettingsDocument document;
        document.WriteValue("defoperation", "1");
        document.Save(path);
      },
      [] {
        ::umask(022);
        // The filter has to come after the umask call above, which it would otherwise kill. From
        // here on, a save that touches the umask ends the child and the expected text does not
        // come back.
        testing::FilterSystemCalls({SYS_umask}, SECCOMP_RET_KILL_PROCESS);
      });
  EXPECT_EQ(text, "(no failure)");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A new file asks for 0666, and the umask 022 takes away the write bits of group and others,
  // leaving 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SettingsFileOnDisk, ALinkedSettingsFileIsWrittenThroughTheLink) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  testing::WriteAll(Path("real/q.xml"), "<CONFIG/>");
  // The target is relative, so it is resolved from the folder holding the link, not from the
  // working directory.
  ASSERT_EQ(::symlink("real/q.xml", Path("q.xml").c_str()), 0);
  SettingsDocument document = SettingsDocument::Load(Path("q.xml"));
  document.WriteValue("defoperation", "1");
  document.Save(Path("q.xml"));
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. Renaming a new file onto the
  // link's path would have replaced the link with a regular file and left real/q.xml old.
  ASSERT_EQ(::lstat(Path("q.xml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testing::ReadAll(Path("real/q.xml")), document.Serialize());
}

TEST_F(SettingsFileOnDisk, AWriteThatFailsMidwayKeepsThePreviousFile) {
  const std::string path = Path("q.xml");
  const std::string before = "<CONFIG/>";
  testing::WriteAll(path, before);
  const std::string text = testing::FailureUnderSizeLimit(
      200,
      [&] {
        SettingsDocument document = SettingsDocument::Load(path);
        // The value alone is 400 bytes against a limit of 200, so the write must fail, while the
        // 9-byte file already there can still be loaded.
        document.WriteValue("defspllitsize", std::string(400, '9'));
        document.Save(path);
      },
      true);
  // The window says what the save could not do; the reason goes with it.
  EXPECT_EQ(text, "Unable to create file \"" + path + "\": File too large");
  EXPECT_EQ(testing::ReadAll(path), before);
  // The partly written file must be removed as well, leaving the previous one as the only entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// The fuzzer's seeds and every crash it ever found stay here as plain replays.
// What the writer does not own it keeps where and as it was: nodes after the root element
// stay after it, and text beside CDATA gains nothing; written, read and written again, a
// document gives the same bytes.
TEST(SettingsFile, WhatTheWriterWritesReadsBackToTheSameBytes) {
  struct Row {
    std::string file;
    std::string expected;
  };
  // The first row has a comment and a processing instruction after the root element. The second
  // has plain text next to CDATA, where an added line break or indent would change the content of
  // Note.
  const std::vector<Row> rows = {
      {"<CONFIG><TApplication><FormPrincipal defoperation=\"0\"/></TApplication></CONFIG>\n"
       "<!-- after -->\n<?after root?>\n",
       "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal defoperation=\"0\"/>"
       "</TApplication>\r\n</CONFIG>\r\n<!-- after -->\r\n<?after root?>\r\n"},
      {"<CONFIG><Note><![CDATA[x<y]]> and more</Note></CONFIG>",
       "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <Note><![CDATA[x<y]]> and more</Note>\r\n"
       "</CONFIG>\r\n"},
  };
  for (const Row& row : rows) {
    const std::string once = SettingsDocument::Parse(row.file, "/f/q.xml").Serialize();
    EXPECT_EQ(once, row.expected);
    // The second pass starts from the writer's own output, so a layout that grew or shifted with
    // each save would show here even if the first result looked right.
    EXPECT_EQ(SettingsDocument::Parse(once, "/f/q.xml").Serialize(), once);
  }
}

// The fuzzer's seeds, each either refused with a message or read into a document whose
// written form reads again to the same bytes.
TEST(SettingsFile, FuzzCorpusIsRefusedOrReadsBackAsWritten) {
  // Counted so that an empty corpus folder fails at the end instead of passing with nothing
  // tested.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUARVEL_SETTINGS_CORPUS)) {
    SCOPED_TRACE(entry.path().string());
    const std::string bytes = testing::ReadAll(entry.path().string());
    ++files;
    // Declared outside the try block so that only the first Parse may be refused. A Failure from
    // the write or from reading the result back is not caught, and fails the test.
    std::optional<SettingsDocument> document;
    try {
      document = SettingsDocument::Parse(bytes, "/f/q.xml");
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()), "");
      continue;
    }
    // The write makes the round trip cover an edited document: the setting has to be placed in
    // whatever structure the seed left, and found again afterwards.
    document->WriteValue("defoperation", "1");
    const std::string written = document->Serialize();
    const SettingsDocument again = SettingsDocument::Parse(written, "/f/q.xml");
    EXPECT_EQ(again.ReadValue("defoperation", ""), "1");
    EXPECT_EQ(again.Serialize(), written);
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quarvel
