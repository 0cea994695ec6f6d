// SPDX-License-Identifier: MIT
#include "settings/settingsfile.h"

#include <expat.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/replacement.h"
#include "engine/translate.h"

namespace quarvel {
namespace {

constexpr size_t kReadChunk = 1 << 16;
// Expat expands entities declared in the file by recursion; a file declaring entities
// nested by the thousand could exhaust the stack. No settings file needs more than a few.
constexpr size_t kMaxEntityDeclarations = 1000;
// Every level of nesting indents each line below it, so a written file grows with the
// square of its depth: a hand-made file nested by the hundred thousand would be written
// as gigabytes. Such a file is refused when it is read.
constexpr size_t kMaxDepth = 1000;

std::string FileUri(const std::string& path) {
  std::string uri = path;
  std::replace(uri.begin(), uri.end(), '\\', '/');
  return uri.starts_with('/') ? "file://" + uri : "file:///" + uri;
}

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string EscapeAttribute(const char* value) {
  std::string out;
  for (const char* p = value; *p; ++p) {
    switch (*p) {
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

std::string EscapeText(const char* value, bool markup) {
  std::string out;
  for (const char* p = value; *p; ++p) {
    if (*p == '\n') {
      out += "\r\n";
    } else if (markup && *p == '\r') {
      // A reader turns a raw CR, and CR LF, into LF: only a reference reads back as CR. A
      // CDATA section, comment or instruction has none, but a read never puts a CR in one.
      out += "&#xD;";
    } else if (markup && *p == '&') {
      out += "&amp;";
    } else if (markup && *p == '<') {
      out += "&lt;";
    } else if (markup && *p == '>') {
      out += "&gt;";
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

// Turns expat's events into the document's tree; any failure stops the parser and is
// reported with the place where reading stopped.
class DocumentBuilder {
 public:
  DocumentBuilder(SettingsDocument& document, std::string path)
      : document_(document), path_(std::move(path)), parser_(XML_ParserCreate(nullptr)) {
    if (!parser_) throw Failure(Tr("Out of memory"));
    document_.nodes_.clear();
    document_.nodes_.push_back({SettingsDocument::Node::Document, "", "", {}, {}});
    open_.push_back(SettingsDocument::kDocument);
    XML_SetUserData(parser_.get(), this);
    XML_SetXmlDeclHandler(parser_.get(),
                          [](void* self, const XML_Char* version, const XML_Char*, int) {
                            if (version) Self(self).document_.version_ = version;
                          });
    XML_SetElementHandler(parser_.get(), &DocumentBuilder::StartElement,
                          [](void* self, const XML_Char*) { Self(self).EndElement(); });
    XML_SetCharacterDataHandler(parser_.get(), [](void* self, const XML_Char* text, int length) {
      Self(self).pending_.append(text, static_cast<size_t>(length));
    });
    XML_SetCdataSectionHandler(
        parser_.get(), [](void* self) { Self(self).FlushText(); },
        [](void* self) {
          DocumentBuilder& b = Self(self);
          b.Add({SettingsDocument::Node::CData, "", std::move(b.pending_), {}, {}});
          b.pending_.clear();
        });
    XML_SetCommentHandler(parser_.get(), [](void* self, const XML_Char* text) {
      Self(self).FlushText();
      Self(self).Add({SettingsDocument::Node::Comment, "", text, {}, {}});
    });
    XML_SetProcessingInstructionHandler(
        parser_.get(), [](void* self, const XML_Char* target, const XML_Char* data) {
          Self(self).FlushText();
          Self(self).Add({SettingsDocument::Node::Pi, target, data, {}, {}});
        });
    XML_SetEntityDeclHandler(
        parser_.get(), [](void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
          DocumentBuilder& b = Self(self);
          if (++b.entities_ > kMaxEntityDeclarations) b.Stop(Tr("too many entity declarations"));
        });
  }

  // Feeds the next piece of the file; `last` ends it.
  void Feed(const char* data, size_t size, bool last) {
    if (XML_Parse(parser_.get(), data, static_cast<int>(size), last ? XML_TRUE : XML_FALSE) ==
        XML_STATUS_OK) {
      return;
    }
    std::string reason = reason_;
    if (reason.empty()) {
      const XML_Error error = XML_GetErrorCode(parser_.get());
      reason = error == XML_ERROR_NO_ELEMENTS && !rootSeen_ ? Tr("Root element is missing")
                                                            : XML_ErrorString(error);
    }
    // expat's own reasons come in English: it has no catalogues.
    throw Failure(Fill(Tr("In '{0}' (line {1} pos {2}): {3}"),
                       {FileUri(path_), std::to_string(XML_GetCurrentLineNumber(parser_.get())),
                        std::to_string(XML_GetCurrentColumnNumber(parser_.get()) + 1), reason}));
  }

 private:
  struct FreeParser {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
  };

  static DocumentBuilder& Self(void* self) { return *static_cast<DocumentBuilder*>(self); }

  static void StartElement(void* self, const XML_Char* name, const XML_Char** attributes) {
    DocumentBuilder& b = Self(self);
    b.FlushText();
    b.rootSeen_ = true;
    SettingsDocument::Node node{SettingsDocument::Node::Element, name, "", {}, {}};
    for (const XML_Char** a = attributes; *a; a += 2) node.attributes.emplace_back(a[0], a[1]);
    b.open_.push_back(b.Add(std::move(node)));
    if (b.open_.size() > kMaxDepth + 1)
      b.Stop(Fill(Tr("elements nested more than {0} deep"), {std::to_string(kMaxDepth)}));
  }

  void Stop(const std::string& reason) {
    reason_ = reason;
    XML_StopParser(parser_.get(), XML_FALSE);
  }

  void EndElement() {
    FlushText();
    open_.pop_back();
  }

  // Character data arrives in pieces; one run of it is one text node. Runs of nothing but
  // line ends and indentation are layout, not content.
  void FlushText() {
    if (!pending_.empty() && !IsBlank(pending_)) {
      Add({SettingsDocument::Node::Text, "", std::move(pending_), {}, {}});
    }
    pending_.clear();
  }

  size_t Add(SettingsDocument::Node node) {
    return document_.Append(open_.back(), std::move(node));
  }

  SettingsDocument& document_;
  std::string path_;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, FreeParser> parser_;
  std::vector<size_t> open_;
  std::string pending_;
  std::string reason_;
  size_t entities_ = 0;
  bool rootSeen_ = false;
};

// Writes the tree by the writing rules, walking it with a stack of its own.
class DocumentWriter {
 public:
  DocumentWriter(const std::vector<SettingsDocument::Node>& nodes, std::string& out)
      : nodes_(nodes), out_(out) {}

  void Document(size_t document) {
    // Each child of the document whole before the next: a comment after the root element
    // stays after it.
    for (size_t child : nodes_[document].children) {
      Write(child, 0);
      Close();
    }
  }

 private:
  // Writes what is left of the open elements, innermost first.
  void Close() {
    while (!open_.empty()) {
      Frame& frame = open_.back();
      const SettingsDocument::Node& node = nodes_[frame.node];
      if (frame.next < node.children.size()) {
        Write(node.children[frame.next++], frame.level + 1);
        continue;
      }
      if (!inline_) Indent(frame.level);
      inline_ = frame.savedInline;
      out_ += "</" + node.name + ">";
      open_.pop_back();
      LineEnd();
    }
  }

  struct Frame {
    size_t node;
    int level;
    size_t next;
    bool savedInline;
  };

  static bool IsText(const SettingsDocument::Node& node) {
    return node.kind == SettingsDocument::Node::Text || node.kind == SettingsDocument::Node::CData;
  }

  // Writes a node, or for an element with children writes its start and leaves the rest
  // to Close.
  void Write(size_t id, int level) {
    const SettingsDocument::Node& node = nodes_[id];
    switch (node.kind) {
      case SettingsDocument::Node::Element:
        Element(id, level);
        break;
      case SettingsDocument::Node::Text:
        out_ += EscapeText(node.value.c_str(), true);
        break;
      case SettingsDocument::Node::CData:
        out_ += "<![CDATA[" + EscapeText(node.value.c_str(), false) + "]]>";
        break;
      case SettingsDocument::Node::Comment:
        Standalone("<!--" + EscapeText(node.value.c_str(), false) + "-->", level);
        break;
      case SettingsDocument::Node::Pi:
        Standalone("<?" + node.name + (node.value.empty() ? "" : " ") +
                       EscapeText(node.value.c_str(), false) + "?>",
                   level);
        break;
      case SettingsDocument::Node::Document:
        break;
    }
  }

  void Indent(int level) { out_.append(static_cast<size_t>(level) * 2, ' '); }
  void LineEnd() {
    if (!inline_) out_ += "\r\n";
  }

  void Standalone(const std::string& markup, int level) {
    if (!inline_) Indent(level);
    out_ += markup;
    LineEnd();
  }

  void Element(size_t id, int level) {
    const SettingsDocument::Node& node = nodes_[id];
    if (!inline_) Indent(level);
    out_ += "<" + node.name;
    // Attributes go out ordered by name length, then by character codes.
    std::vector<const std::pair<std::string, std::string>*> attributes;
    for (const auto& a : node.attributes) attributes.push_back(&a);
    std::stable_sort(attributes.begin(), attributes.end(), [](const auto* a, const auto* b) {
      return a->first.size() != b->first.size() ? a->first.size() < b->first.size()
                                                : a->first < b->first;
    });
    for (const auto* a : attributes) {
      out_ += " " + a->first + "=\"" + EscapeAttribute(a->second.c_str()) + "\"";
    }
    if (node.children.empty()) {
      out_ += "/>";
      LineEnd();
      return;
    }
    out_ += ">";
    const SettingsDocument::Node& first = nodes_[node.children.front()];
    const bool single = node.children.size() == 1 && first.children.empty();
    // Text among the children (CDATA or not) is written as it stands, with nothing added
    // around it: what a layout added would be read back as part of the text.
    bool mixed = false;
    for (size_t child : node.children) mixed = mixed || IsText(nodes_[child]);
    if (!inline_ && !single && !mixed) out_ += "\r\n";
    open_.push_back({id, level, 0, inline_});
    inline_ = single || mixed;
  }

  const std::vector<SettingsDocument::Node>& nodes_;
  std::string& out_;
  std::vector<Frame> open_;
  bool inline_ = false;
};

namespace {

// A settings file that is a link is written through it, as an in-place write would be.
std::string WrittenPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  const std::string target = resolved;
  ::free(resolved);
  return target;
}

// Content written in full beside the target and flushed, then renamed over it. Failures
// are "Unable to create file" of `path`, the file the user knows, with their reason.
void ReplaceFile(const std::string& path, const std::string& content) {
  const std::string target = WrittenPath(path);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // A settings file the user keeps from being written (read-only) stays as it is; so does
  // anything but a regular file, without waiting on it.
  if (exists) {
    const int probe =
        S_ISREG(st.st_mode) ? RetryOpen(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY) : -1;
    if (probe < 0) throw Failure(Action::Create, path, S_ISREG(st.st_mode) ? errno : EINVAL);
    ::close(probe);
  }
  try {
    // An existing file keeps its mode; a new one gets the umask's.
    ReplacementFile file(
        target,
        {.mode = exists ? st.st_mode & 0777 : 0666, .umask = exists ? 0 : -1, .synced = true});
    WriteAll(file.file(), content);
    file.Commit();
  } catch (const Failure& failure) {
    // Whatever went wrong, the settings file could not be made: its reason goes with it.
    throw failure.As(Action::Create, path);
  }
}

}  // namespace

SettingsDocument::SettingsDocument() {
  nodes_.push_back({Node::Document, "", "", {}, {}});
  Append(kDocument, {Node::Element, "CONFIG", "", {}, {}});
}

size_t SettingsDocument::Append(size_t parent, Node node) {
  nodes_.push_back(std::move(node));
  nodes_[parent].children.push_back(nodes_.size() - 1);
  return nodes_.size() - 1;
}

size_t SettingsDocument::ChildElement(size_t parent, const std::string& name) const {
  if (parent == kNone) return kNone;
  for (size_t child : nodes_[parent].children) {
    if (nodes_[child].kind == Node::Element && (name.empty() || nodes_[child].name == name)) {
      return child;
    }
  }
  return kNone;
}

size_t SettingsDocument::Root() const { return ChildElement(kDocument, ""); }

constexpr int64_t kMaxSettingsBytes = int64_t{1} << 20;

SettingsDocument SettingsDocument::Load(const std::string& path) {
  // No file, or a folder of that name, is no settings yet.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 ? errno == ENOENT || errno == ENOTDIR : S_ISDIR(st.st_mode)) {
    return SettingsDocument();
  }
  // The engine's read mode: a regular file only, never waited on (a FIFO would block the
  // start until someone wrote to it, a device has no end to read to).
  const OpenFile file = OpenForReading(path);
  SettingsDocument document;
  DocumentBuilder builder(document, path);
  std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  // Two values need a few hundred bytes; a file far larger is no settings file of ours, and
  // reading it would hold up every start.
  const auto tooLarge = [&] {
    return Failure(Action::Open, path, Problem::SettingsTooLarge,
                   {std::to_string(kMaxSettingsBytes >> 20)});
  };
  if (file.Size() > kMaxSettingsBytes) throw tooLarge();
  int64_t total = 0;
  while (true) {
    const ssize_t n = ::read(file.fd(), buffer.get(), kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(Action::Open, path, errno);
    total += n;
    if (total > kMaxSettingsBytes) throw tooLarge();  // it grew while it was read
    builder.Feed(buffer.get(), static_cast<size_t>(n), n == 0);
    if (n == 0) break;
  }
  document.CheckRoot();
  return document;
}

SettingsDocument SettingsDocument::Parse(const std::string& bytes, const std::string& path) {
  SettingsDocument document;
  DocumentBuilder(document, path).Feed(bytes.data(), bytes.size(), true);
  document.CheckRoot();
  return document;
}

void SettingsDocument::CheckRoot() const {
  if (nodes_[Root()].name != "CONFIG") throw Failure(Tr("XML file has wrong root element name"));
}

std::string SettingsDocument::ReadValue(const std::string& key, const std::string& fallback) const {
  const size_t form = ChildElement(ChildElement(Root(), "TApplication"), "FormPrincipal");
  if (form == kNone) return fallback;
  for (const auto& [name, value] : nodes_[form].attributes) {
    if (name == key) return value;
  }
  return fallback;
}

void SettingsDocument::WriteValue(const std::string& key, const std::string& text) {
  size_t node = Root();
  for (const char* name : {"TApplication", "FormPrincipal"}) {
    const size_t child = ChildElement(node, name);
    node = child != kNone ? child : Append(node, {Node::Element, name, "", {}, {}});
  }
  auto& attributes = nodes_[node].attributes;
  const auto found = std::find_if(attributes.begin(), attributes.end(),
                                  [&](const auto& a) { return a.first == key; });
  if (found != attributes.end() && found->second == text) return;
  if (found == attributes.end()) {
    attributes.emplace_back(key, text);
  } else {
    found->second = text;
  }
  changed_ = true;
}

std::string SettingsDocument::Serialize() const {
  std::string out = "<?xml version=\"" + EscapeAttribute(version_.c_str()) + "\"?>\r\n";
  DocumentWriter(nodes_, out).Document(kDocument);
  return out;
}

void SettingsDocument::Save(const std::string& path) const { ReplaceFile(path, Serialize()); }

}  // namespace quarvel
