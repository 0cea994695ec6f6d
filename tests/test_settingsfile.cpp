#include "settingsfile.h"

#include <gtest/gtest.h>

#include "failure.h"
#include "testfiles.h"

#include <filesystem>

namespace quarvel {
namespace {

using testing::FailureText;

std::string Rewritten(const std::string& bytes) {
  return SettingsDocument::Parse(bytes, "/x/quarvel.xml").Serialize();
}

TEST(SettingsFile, ANewDocumentWritesTheFourLineFile) {
  SettingsDocument document;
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
  EXPECT_EQ(Rewritten(own), own);
  SettingsDocument document = SettingsDocument::Parse(own, "/x");
  EXPECT_EQ(document.ReadValue("defoperation", "0"), "-1");
  EXPECT_EQ(document.ReadValue("defspllitsize", "695000"), "12");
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
  EXPECT_EQ(Rewritten(edited),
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
  EXPECT_NE(bytes.find("defspllitsize=\"a&quot;b&amp;c&lt;d>e&#x9;f&#xA;g&#xD;h 'i'\""),
            std::string::npos)
      << bytes;
  EXPECT_EQ(SettingsDocument::Parse(bytes, "/x").ReadValue("defspllitsize", ""), awkward);
}

TEST(SettingsFile, MissingPiecesReadAsDefaultsAndAreCreatedOnWrite) {
  for (const char* text : {"<CONFIG/>", "<CONFIG><TApplication/></CONFIG>",
                           "<CONFIG><TApplication><FormPrincipal/></TApplication></CONFIG>"}) {
    SettingsDocument document = SettingsDocument::Parse(text, "/x");
    EXPECT_EQ(document.ReadValue("defoperation", "0"), "0") << text;
    document.WriteValue("defoperation", "0");
    EXPECT_TRUE(document.changed());
    EXPECT_EQ(document.Serialize(),
              "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <TApplication><FormPrincipal "
              "defoperation=\"0\"/></TApplication>\r\n</CONFIG>\r\n");
  }
  // An attribute that is present but empty is the empty text, not the default.
  EXPECT_EQ(SettingsDocument::Parse(
                "<CONFIG><TApplication><FormPrincipal defoperation=\"\"/></TApplication></CONFIG>",
                "/x")
                .ReadValue("defoperation", "0"),
            "");
}

TEST(SettingsFile, ReadingFailuresSayWhereAndWhy) {
  struct Row {
    std::string bytes, message;
  };
  const Row rows[] = {
      {"", "In 'file:///s/q.xml' (line 1 pos 1): Root element is missing"},
      {"<?xml version=\"1.0\"?>\r\n", "In 'file:///s/q.xml' (line 2 pos 1): Root element is missing"},
      {"<CONFIG>\n  <a>\n</CONFIG>\n",
       "In 'file:///s/q.xml' (line 3 pos 3): Start-end tags mismatch"},
      {"<config/>", "XML file has wrong root element name"},
      {"<TApplication/>", "XML file has wrong root element name"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FailureText([&] { SettingsDocument::Parse(row.bytes, "/s/q.xml"); }), row.message);
  }
}

TEST(SettingsFile, NoEntityOrDtdIsResolved) {
  const std::string text =
      "<!DOCTYPE CONFIG [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<CONFIG><TApplication><FormPrincipal defspllitsize=\"&x;\"/></TApplication></CONFIG>";
  SettingsDocument document = SettingsDocument::Parse(text, "/x");
  EXPECT_EQ(document.ReadValue("defspllitsize", ""), "&x;");
}

class SettingsFileOnDisk : public testing::TempDirTest {};

TEST_F(SettingsFileOnDisk, MissingFileOrFolderReadsAsEmptyConfig) {
  EXPECT_EQ(SettingsDocument::Load(Path("none.xml")).ReadValue("defoperation", "7"), "7");
  ASSERT_EQ(::mkdir(Path("dir.xml").c_str(), 0755), 0);
  EXPECT_EQ(SettingsDocument::Load(Path("dir.xml")).ReadValue("defoperation", "7"), "7");
  SettingsDocument document;
  document.WriteValue("defoperation", "1");
  EXPECT_EQ(FailureText([&] { document.Save(Path("dir.xml")); }),
            "Unable to create file \"" + Path("dir.xml") + "\"");
}

TEST_F(SettingsFileOnDisk, SaveReplacesTheFileWholeAndKeepsItsMode) {
  const std::string path = Path("q.xml");
  testing::WriteAll(path, "<CONFIG/>");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  SettingsDocument document = SettingsDocument::Load(path);
  document.WriteValue("defoperation", "2");
  document.Save(path);
  EXPECT_EQ(testing::ReadAll(path), document.Serialize());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(SettingsFileOnDisk, ALinkedSettingsFileIsWrittenThroughTheLink) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  testing::WriteAll(Path("real/q.xml"), "<CONFIG/>");
  ASSERT_EQ(::symlink("real/q.xml", Path("q.xml").c_str()), 0);
  SettingsDocument document = SettingsDocument::Load(Path("q.xml"));
  document.WriteValue("defoperation", "1");
  document.Save(Path("q.xml"));
  struct stat st {};
  ASSERT_EQ(::lstat(Path("q.xml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testing::ReadAll(Path("real/q.xml")), document.Serialize());
}

TEST_F(SettingsFileOnDisk, AWriteThatFailsMidwayKeepsThePreviousFile) {
  const std::string path = Path("q.xml");
  const std::string before = "<CONFIG/>";
  testing::WriteAll(path, before);
  const std::string text = testing::FailureUnderSizeLimit(200, [&] {
    SettingsDocument document = SettingsDocument::Load(path);
    document.WriteValue("defspllitsize", std::string(400, '9'));
    document.Save(path);
  });
  EXPECT_EQ(text, "Unable to create file \"" + path + "\"");
  EXPECT_EQ(testing::ReadAll(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace quarvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace quarvel {
namespace {

// The fuzzer's seeds and every crash it ever found stay here as plain replays.
TEST(SettingsFile, FuzzCorpusReplaysWithoutCrashing) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUARVEL_SETTINGS_CORPUS)) {
    const std::string bytes = testing::ReadAll(entry.path().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quarvel
