// SPDX-License-Identifier: MIT
// The settings file: an XML document read with expat, which refuses whatever is not
// well-formed, and written back by our own writer, whose layout is fixed to the byte so an
// unchanged document reads and writes the same.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quarvel {

class SettingsDocument {
 public:
  // A document holding only an empty root element "CONFIG".
  SettingsDocument();

  // Reads the file at path; no file (or a folder of that name) gives the empty document.
  // Fails with "Unable to open file" (also for a FIFO, socket or device, which is never
  // waited on), the reader's located message, or the wrong-root text.
  static SettingsDocument Load(const std::string& path);
  // Reads a document from bytes; `path` only names it in failure texts.
  static SettingsDocument Parse(const std::string& bytes, const std::string& path);

  // The attribute `key` of CONFIG/TApplication/FormPrincipal, or `fallback` when any of
  // them is missing.
  std::string ReadValue(const std::string& key, const std::string& fallback) const;
  // Sets that attribute, creating the elements it needs; the document counts as changed
  // only when the attribute was missing or held another text.
  void WriteValue(const std::string& key, const std::string& text);
  bool changed() const { return changed_; }

  // The whole document by the writing rules: CRLF line ends, UTF-8 without BOM.
  std::string Serialize() const;
  // Replaces the file at path with Serialize() only once the new content is complete, so
  // a failed write keeps the previous file. Fails with "Unable to create file".
  void Save(const std::string& path) const;

 private:
  friend class DocumentBuilder;
  friend class DocumentWriter;

  // The tree lives in one array and refers by index, so no part of reading, writing or
  // freeing it recurses, however deep a hand-made file nests.
  struct Node {
    enum Kind { Document, Element, Text, CData, Comment, Pi };
    Kind kind;
    std::string name;   // element name, or processing-instruction target
    std::string value;  // text, comment, or processing-instruction data
    std::vector<std::pair<std::string, std::string>> attributes;  // as read, in file order
    std::vector<size_t> children;
  };
  static constexpr size_t kDocument = 0;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  size_t Append(size_t parent, Node node);
  // The first child element of `parent` named `name` (any name when empty), or kNone.
  size_t ChildElement(size_t parent, const std::string& name) const;
  size_t Root() const;
  void CheckRoot() const;

  std::vector<Node> nodes_;
  std::string version_ = "1.0";
  bool changed_ = false;
};

}  // namespace quarvel
