// The settings file: an XML document read with pugixml and written back by our own writer,
// whose layout is fixed to the byte so an unchanged document reads and writes the same.
#pragma once

#include <pugixml.hpp>

#include <string>

namespace quarvel {

class SettingsDocument {
 public:
  // A document holding only an empty root element "CONFIG".
  SettingsDocument();

  // Reads the file at path; no file (or a folder of that name) gives the empty document.
  // Fails with "Unable to open file", the reader's located message, or the wrong-root text.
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
  pugi::xml_document doc_;
  std::string version_ = "1.0";
  bool changed_ = false;
};

}  // namespace quarvel
