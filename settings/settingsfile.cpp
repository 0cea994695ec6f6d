#include "settingsfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "failure.h"
#include "naming.h"

namespace quarvel {
namespace {

constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_declaration;

std::string FileUri(const std::string& path) {
  std::string uri = path;
  std::replace(uri.begin(), uri.end(), '\\', '/');
  return uri.starts_with('/') ? "file://" + uri : "file:///" + uri;
}

Failure ReadFailure(const std::string& bytes, const std::string& path,
                    const pugi::xml_parse_result& result) {
  const size_t stop = std::min(static_cast<size_t>(std::max<ptrdiff_t>(result.offset, 0)),
                               bytes.size());
  int line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < stop; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  const std::string reason = result.status == pugi::status_no_document_element
                                 ? "Root element is missing"
                                 : result.description();
  return Failure("In '" + FileUri(path) + "' (line " + std::to_string(line) + " pos " +
                 std::to_string(stop - lineStart + 1) + "): " + reason);
}

bool IsText(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

std::string EscapeAttribute(const char* value) {
  std::string out;
  for (const char* p = value; *p; ++p) {
    switch (*p) {
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      default: out += *p;
    }
  }
  return out;
}

std::string EscapeText(const char* value, bool markup) {
  std::string out;
  for (const char* p = value; *p; ++p) {
    if (*p == '\n') {
      out += "\r\n";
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

// Attributes go out ordered by name length, then by character codes.
std::vector<pugi::xml_attribute> OrderedAttributes(const pugi::xml_node& node) {
  std::vector<pugi::xml_attribute> attributes(node.attributes_begin(), node.attributes_end());
  std::stable_sort(attributes.begin(), attributes.end(), [](const auto& a, const auto& b) {
    const size_t la = std::strlen(a.name()), lb = std::strlen(b.name());
    return la != lb ? la < lb : std::strcmp(a.name(), b.name()) < 0;
  });
  return attributes;
}

class Writer {
 public:
  std::string out;

  void Node(const pugi::xml_node& node, int level) {
    switch (node.type()) {
      case pugi::node_element: Element(node, level); break;
      case pugi::node_pcdata: out += EscapeText(node.value(), true); break;
      case pugi::node_cdata:
        out += "<![CDATA[" + EscapeText(node.value(), false) + "]]>";
        break;
      case pugi::node_comment:
        Standalone("<!--" + EscapeText(node.value(), false) + "-->", level);
        break;
      case pugi::node_pi:
        Standalone(std::string("<?") + node.name() + (*node.value() ? " " : "") +
                       EscapeText(node.value(), false) + "?>",
                   level);
        break;
      default: break;  // the declaration is written from the version alone
    }
  }

 private:
  bool inline_ = false;

  void Indent(int level) { out.append(static_cast<size_t>(2 * level), ' '); }
  void LineEnd() {
    if (!inline_) out += "\r\n";
  }

  void Standalone(const std::string& markup, int level) {
    if (!inline_) Indent(level);
    out += markup;
    LineEnd();
  }

  void Element(const pugi::xml_node& node, int level) {
    if (!inline_) Indent(level);
    out += std::string("<") + node.name();
    for (const auto& a : OrderedAttributes(node)) {
      out += std::string(" ") + a.name() + "=\"" + EscapeAttribute(a.value()) + "\"";
    }
    const pugi::xml_node first = node.first_child();
    if (!first) {
      out += "/>";
    } else {
      out += ">";
      const bool single = !first.next_sibling() && !first.first_child();
      bool mixed = false;
      for (auto c = first; c.next_sibling(); c = c.next_sibling()) {
        mixed = mixed || IsText(c) != IsText(c.next_sibling());
      }
      if (!inline_ && !single && !mixed) out += "\r\n";
      const bool saved = inline_;
      inline_ = single || mixed;
      for (auto c = first; c; c = c.next_sibling()) Node(c, level + 1);
      if (!inline_) Indent(level);
      inline_ = saved;
      out += std::string("</") + node.name() + ">";
    }
    LineEnd();
  }
};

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

// Content written in full to a file beside the target, then renamed over it. Failures
// name `path`, the file the user knows.
void ReplaceFile(const std::string& path, const std::string& content) {
  const std::string target = WrittenPath(path);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    // A file that could not be rewritten in place is refused before anything changes.
    const int probe = S_ISDIR(st.st_mode) ? -1 : ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) throw UnableToCreate(path);
    ::close(probe);
  }
  std::string temp = DirectoryOf(target) + "." + FileNameOf(target) + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw UnableToCreate(path);
  bool ok = true;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (ok) {
    mode_t mode = 0666;
    if (exists) {
      mode = st.st_mode & 07777;
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode &= ~mask;
    }
    ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw UnableToCreate(path);
  }
}

}  // namespace

SettingsDocument::SettingsDocument() { doc_.append_child("CONFIG"); }

SettingsDocument SettingsDocument::Load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return SettingsDocument();
    throw UnableToOpen(path);
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return SettingsDocument();
  }
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw UnableToOpen(path);
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse(bytes, path);
}

SettingsDocument SettingsDocument::Parse(const std::string& bytes, const std::string& path) {
  SettingsDocument document;
  document.doc_.reset();
  const pugi::xml_parse_result result =
      document.doc_.load_buffer(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_auto);
  if (!result) throw ReadFailure(bytes, path, result);
  // The version is all the writer keeps of the declaration.
  for (pugi::xml_node node = document.doc_.first_child(); node;) {
    const pugi::xml_node next = node.next_sibling();
    if (node.type() == pugi::node_declaration) {
      if (const auto version = node.attribute("version")) document.version_ = version.value();
      document.doc_.remove_child(node);
    }
    node = next;
  }
  if (std::strcmp(document.doc_.document_element().name(), "CONFIG") != 0) {
    throw Failure("XML file has wrong root element name");
  }
  return document;
}

std::string SettingsDocument::ReadValue(const std::string& key,
                                        const std::string& fallback) const {
  const pugi::xml_attribute attribute = doc_.document_element()
                                            .child("TApplication")
                                            .child("FormPrincipal")
                                            .attribute(key.c_str());
  return attribute ? attribute.value() : fallback;
}

void SettingsDocument::WriteValue(const std::string& key, const std::string& text) {
  pugi::xml_node node = doc_.document_element();
  for (const char* name : {"TApplication", "FormPrincipal"}) {
    pugi::xml_node child = node.child(name);
    node = child ? child : node.append_child(name);
  }
  pugi::xml_attribute attribute = node.attribute(key.c_str());
  if (attribute && text == attribute.value()) return;
  if (!attribute) attribute = node.append_attribute(key.c_str());
  attribute.set_value(text.c_str());
  changed_ = true;
}

std::string SettingsDocument::Serialize() const {
  Writer writer;
  writer.out = "<?xml version=\"" + EscapeAttribute(version_.c_str()) + "\"?>\r\n";
  for (auto node = doc_.first_child(); node; node = node.next_sibling()) writer.Node(node, 0);
  return writer.out;
}

void SettingsDocument::Save(const std::string& path) const { ReplaceFile(path, Serialize()); }

}  // namespace quarvel
