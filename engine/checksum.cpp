// SPDX-License-Identifier: MIT
#include "engine/checksum.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/failure.h"
#include "engine/openfile.h"

namespace quarvel {
namespace {

// The few calls of libcrypto's EVP interface that a digest needs, looked up once. Linking
// libcrypto instead would load it into every start, for the few that make a checksum.
struct Crypto {
  void* (*newContext)();
  void (*freeContext)(void*);
  const void* (*sha256)();
  const void* (*sha1)();
  const void* (*md5)();
  int (*init)(void*, const void*, void*);
  int (*update)(void*, const void*, size_t);
  int (*final)(void*, unsigned char*, unsigned int*);
  int (*copy)(void*, const void*);
};

const Crypto& LoadCrypto() {
  static const Crypto* crypto = []() -> const Crypto* {
    void* library = nullptr;
    for (const char* name : {"libcrypto.so.3", "libcrypto.so"}) {
      if ((library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    }
    if (!library) return nullptr;
    const auto symbol = [library](const char* name) { return ::dlsym(library, name); };
    static Crypto loaded;
    loaded.newContext = reinterpret_cast<void* (*)()>(symbol("EVP_MD_CTX_new"));
    loaded.freeContext = reinterpret_cast<void (*)(void*)>(symbol("EVP_MD_CTX_free"));
    loaded.sha256 = reinterpret_cast<const void* (*)()>(symbol("EVP_sha256"));
    loaded.sha1 = reinterpret_cast<const void* (*)()>(symbol("EVP_sha1"));
    loaded.md5 = reinterpret_cast<const void* (*)()>(symbol("EVP_md5"));
    loaded.init = reinterpret_cast<int (*)(void*, const void*, void*)>(symbol("EVP_DigestInit_ex"));
    loaded.update =
        reinterpret_cast<int (*)(void*, const void*, size_t)>(symbol("EVP_DigestUpdate"));
    loaded.final = reinterpret_cast<int (*)(void*, unsigned char*, unsigned int*)>(
        symbol("EVP_DigestFinal_ex"));
    loaded.copy = reinterpret_cast<int (*)(void*, const void*)>(symbol("EVP_MD_CTX_copy_ex"));
    const bool complete = loaded.newContext && loaded.freeContext && loaded.sha256 && loaded.sha1 &&
                          loaded.md5 && loaded.init && loaded.update && loaded.final && loaded.copy;
    return complete ? &loaded : nullptr;
  }();
  if (!crypto) {
    throw Failure(Action::ComputeChecksums, "", Problem::CryptoMissing);
  }
  return *crypto;
}

// The CRC-32 of SFV files, as zlib computes it. ISA-L's runs at memory speed, which a check
// made with every split needs (zlib 1.2's costs a second for each few GB); zlib's stands in
// where ISA-L is missing. Loaded only when a CRC-32 is made.
using Crc32Function = uint32_t (*)(uint32_t, const unsigned char*, uint64_t);
using ZlibCrc32Function = unsigned long (*)(unsigned long, const unsigned char*, unsigned int);

ZlibCrc32Function zlibCrc32 = nullptr;

uint32_t ZlibCrc32(uint32_t crc, const unsigned char* bytes, uint64_t size) {
  unsigned long state = crc;
  // zlib takes an unsigned int's worth at a time.
  for (uint64_t done = 0; done < size;) {
    const auto chunk = static_cast<unsigned int>(std::min<uint64_t>(size - done, 1U << 30));
    state = zlibCrc32(state, bytes + done, chunk);
    done += chunk;
  }
  return static_cast<uint32_t>(state);
}

Crc32Function LoadCrc32() {
  static const Crc32Function crc32 = []() -> Crc32Function {
    if (void* isal = ::dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL)) {
      if (void* found = ::dlsym(isal, "crc32_gzip_refl")) {
        return reinterpret_cast<Crc32Function>(found);
      }
    }
    void* library = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    zlibCrc32 = reinterpret_cast<ZlibCrc32Function>(::dlsym(library, "crc32"));
    return zlibCrc32 ? &ZlibCrc32 : nullptr;
  }();
  if (!crc32) throw Failure(Action::ComputeChecksums, "", Problem::ZlibMissing);
  return crc32;
}

// The first bytes of the process's CRC-32s come from a table: loading ISA-L costs a tenth of
// a millisecond, the whole cost of splitting a small file, where a table takes a few
// microseconds for its few KiB. Past them, the library takes over (the state is the same).
constexpr uint64_t kTableCrcBytes = uint64_t{64} << 10;
std::atomic<uint64_t> tableCrcBytes{0};

uint32_t TableCrc32(uint32_t crc, const unsigned char* bytes, uint64_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
    return entries;
  }();
  crc = ~crc;
  for (uint64_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xffU] ^ (crc >> 8);
  return ~crc;
}

uint32_t Crc32(uint32_t crc, const unsigned char* bytes, uint64_t size) {
  if (tableCrcBytes.fetch_add(size, std::memory_order_relaxed) + size <= kTableCrcBytes) {
    return TableCrc32(crc, bytes, size);
  }
  return LoadCrc32()(crc, bytes, size);
}

Failure ComputeFailure() { return Failure(Action::ComputeChecksums, "", Problem::CryptoFailed); }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace

namespace {

// Each kind's size, its --tag name and its name in messages, in DigestKind's order.
struct DigestForm {
  size_t size;
  const char* tag;
  const char* name;
};
constexpr DigestForm kDigestForms[] = {
    {32, "SHA256", "SHA-256"}, {20, "SHA1", "SHA-1"}, {16, "MD5", "MD5"}, {4, "CRC32", "SFV"}};

const DigestForm& FormOf(DigestKind kind) { return kDigestForms[static_cast<size_t>(kind)]; }

}  // namespace

size_t DigestSize(DigestKind kind) { return FormOf(kind).size; }

const char* DigestTag(DigestKind kind) { return FormOf(kind).tag; }

std::string DigestHex(const Digest& digest) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

Hasher::Hasher(DigestKind kind) : kind_(kind) {
  if (kind_ == DigestKind::Crc32) {
    crc_ = 0;
    return;
  }
  const Crypto& crypto = LoadCrypto();
  context_ = crypto.newContext();
  if (!context_ || crypto.init(context_, Algorithm(), nullptr) != 1) {
    if (context_) crypto.freeContext(context_);
    throw ComputeFailure();
  }
}

Hasher::~Hasher() {
  if (context_) LoadCrypto().freeContext(context_);
}

const void* Hasher::Algorithm() const {
  const Crypto& crypto = LoadCrypto();
  return kind_ == DigestKind::Sha256 ? crypto.sha256()
         : kind_ == DigestKind::Sha1 ? crypto.sha1()
                                     : crypto.md5();
}

void Hasher::Update(const void* data, size_t size) {
  if (kind_ == DigestKind::Crc32) {
    crc_ = Crc32(static_cast<uint32_t>(crc_), static_cast<const unsigned char*>(data), size);
    return;
  }
  if (LoadCrypto().update(context_, data, size) != 1) throw ComputeFailure();
}

Digest Hasher::Final() {
  Digest digest{};
  if (kind_ == DigestKind::Crc32) {
    // As SFV files write it: eight hex digits, the most significant first.
    for (int i = 0; i < 4; ++i) digest[static_cast<size_t>(i)] = (crc_ >> (24 - 8 * i)) & 0xff;
    crc_ = 0;
    return digest;
  }
  const Crypto& crypto = LoadCrypto();
  unsigned int size = 0;
  if (crypto.final(context_, digest.data(), &size) != 1 || size != DigestSize(kind_) ||
      crypto.init(context_, Algorithm(), nullptr) != 1) {
    throw ComputeFailure();
  }
  return digest;
}

Digest Hasher::SoFar() const {
  if (kind_ == DigestKind::Crc32) {
    Digest digest{};
    for (int i = 0; i < 4; ++i) digest[static_cast<size_t>(i)] = (crc_ >> (24 - 8 * i)) & 0xff;
    return digest;
  }
  const Crypto& crypto = LoadCrypto();
  Hasher copy(kind_);
  if (crypto.copy(copy.context_, context_) != 1) throw ComputeFailure();
  return copy.Final();
}

std::string ChecksumLine(const Digest& digest, const std::string& name) {
  std::string escaped;
  bool needsEscape = false;
  for (char c : name) {
    if (c == '\\') {
      escaped += "\\\\";
      needsEscape = true;
    } else if (c == '\n') {
      escaped += "\\n";
      needsEscape = true;
    } else if (c == '\r') {
      // Raw, it would read as the end of a line from another system.
      escaped += "\\r";
      needsEscape = true;
    } else {
      escaped += c;
    }
  }
  std::string line = needsEscape ? "\\" : "";
  line += DigestHex(digest);
  line += "  ";
  line += escaped;
  line += '\n';
  return line;
}

std::optional<std::string> SfvLine(const Digest& digest, const std::string& name) {
  if (name.empty() || name.find_first_of("\n\r") != std::string::npos || name[0] == ' ' ||
      name[0] == '\t' || name[0] == ';' || name[0] == '#' || name.back() == ' ' ||
      name.back() == '\t') {
    return std::nullopt;
  }
  static const char* const kDigits = "0123456789ABCDEF";
  std::string line = name + ' ';
  for (size_t i = 0; i < 4; ++i) {
    line += kDigits[digest[i] >> 4];
    line += kDigits[digest[i] & 15];
  }
  line += '\n';
  return line;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A name written escaped: "\\", "\n" and "\r" stand for themselves; any other backslash makes
// the line none.
std::optional<std::string> Unescaped(const std::string& name) {
  std::string plain;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\') {
      plain += name[i];
    } else if (i + 1 < name.size() &&
               (name[i + 1] == '\\' || name[i + 1] == 'n' || name[i + 1] == 'r')) {
      const char c = name[++i];
      plain += c == 'n' ? '\n' : c == 'r' ? '\r' : '\\';
    } else {
      return std::nullopt;
    }
  }
  return plain;
}

bool ReadDigest(const std::string& hex, Digest& digest, DigestKind kind) {
  const size_t digits = 2 * DigestSize(kind);
  if (hex.size() != digits) return false;
  for (size_t i = 0; i < digits; ++i) {
    if (!IsHexDigit(hex[i])) return false;
    digest[i / 2] = static_cast<uint8_t>(digest[i / 2] << 4 | HexValue(hex[i]));
  }
  return true;
}

}  // namespace

std::optional<ChecksumEntry> ChecksumReader::Line(std::string line) {
  ++number_;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Comments, and the blank lines a hand-made file may have.
  if (line.empty() || line[0] == '#') return std::nullopt;
  const auto invalid = [&] {
    return Failure(Action::Read, path_, Problem::ChecksumLineInvalid,
                   {std::to_string(number_), FormOf(kind_).name});
  };
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size()) return std::nullopt;
  if (kind_ == DigestKind::Crc32) {
    // SFV: "name CRC", the name up to the last blanks; ';' starts a comment.
    if (line[i] == ';') return std::nullopt;
    size_t end = line.size();
    while (end > i && IsBlank(line[end - 1])) --end;
    size_t blank = end;
    while (blank > i && !IsBlank(line[blank - 1])) --blank;
    ChecksumEntry entry{};
    if (blank == i || !ReadDigest(line.substr(blank, end - blank), entry.digest, kind_)) {
      throw invalid();
    }
    size_t nameEnd = blank;
    while (nameEnd > i && IsBlank(line[nameEnd - 1])) --nameEnd;
    entry.name = line.substr(i, nameEnd - i);
    return entry;
  }
  const bool escaped = line[i] == '\\';
  if (escaped) ++i;
  ChecksumEntry entry{};
  std::string name;
  const std::string tag = DigestTag(kind_);
  const size_t digits = 2 * DigestSize(kind_);
  if (line.compare(i, tag.size(), tag) == 0) {
    // sha256sum --tag: "SHA256 (name) = digest", the name ending at the last parenthesis.
    i += tag.size();
    if (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '(') throw invalid();
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close < i) throw invalid();
    name = line.substr(i + 1, close - i - 1);
    size_t at = close + 1;
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at >= line.size() || line[at] != '=') throw invalid();
    ++at;
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (!ReadDigest(line.substr(at), entry.digest, kind_)) throw invalid();
  } else {
    // "digest  name" (text), "digest *name" (binary), or "digest name" with one blank.
    if (line.size() < i + digits + 2 || !ReadDigest(line.substr(i, digits), entry.digest, kind_) ||
        !IsBlank(line[i + digits])) {
      throw invalid();
    }
    i += digits + 1;
    const bool marked = line[i] == ' ' || line[i] == '*';
    if (line.size() - i == 1 || !marked) {
      // One blank only. Not mixed with the other form in one file, as sha256sum refuses it:
      // a name made to begin with a blank would read differently in each.
      if (form_ == Form::Marked) throw invalid();
      form_ = Form::OneBlank;
    } else if (form_ != Form::OneBlank) {
      form_ = Form::Marked;
      ++i;
    }
    name = line.substr(i);
  }
  if (name.empty()) throw invalid();
  if (escaped) {
    const std::optional<std::string> plain = Unescaped(name);
    if (!plain) throw invalid();
    name = *plain;
  }
  entry.name = std::move(name);
  return entry;
}

namespace {

// The NAME.crc of other graphical splitters (Total Commander's among them): "filename=",
// "size=" and "crc32=" lines for the joined file, read as an SFV line for it. The size is
// not needed: a joined file of another size has another CRC-32 but for a chance in 2^32.
void ForEachCrcFileEntry(const std::string& path,
                         const std::function<void(const ChecksumEntry&)>& take) {
  constexpr size_t kMostBytes = 64 * 1024;  // three short lines, in any file of this kind
  OpenFile file = OpenForReading(path);
  std::string text(kMostBytes + 1, '\0');
  text.resize(ReadAt(file, text.data(), text.size(), 0));
  if (text.size() > kMostBytes) throw Failure(Action::Read, path, Problem::ChecksumLineTooLong);
  ChecksumReader sfv(path, DigestKind::Crc32);
  std::optional<std::string> name;
  size_t start = 0;
  int64_t number = 0;
  while (start < text.size()) {
    ++number;
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t equals = line.find('=');
    std::string key = line.substr(0, equals);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
    if (key == "filename") {
      name = value;
    } else if (key == "crc32") {
      // Without the name before it, the line says nothing of which file; as an SFV line the
      // name and the digits are checked as everywhere else.
      std::optional<ChecksumEntry> entry;
      try {
        if (name && !name->empty()) entry = sfv.Line(*name + " " + value);
      } catch (const Failure&) {
        entry.reset();
      }
      if (!entry) {
        throw Failure(Action::Read, path, Problem::ChecksumLineInvalid,
                      {std::to_string(number), FormOf(DigestKind::Crc32).name});
      }
      take(*entry);
    }
  }
}

}  // namespace

void ForEachChecksumEntry(const std::string& path, DigestKind kind,
                          const std::function<void(const ChecksumEntry&)>& take) {
  if (kind == DigestKind::Crc32 && path.ends_with(".crc")) return ForEachCrcFileEntry(path, take);
  // Longer than any line a name the system allows can give, escaped.
  constexpr size_t kLongestLine = 2 * PATH_MAX + 256;
  OpenFile file = OpenForReading(path);
  ChecksumReader reader(path, kind);
  std::string pending;
  std::vector<char> block(size_t{1} << 20);
  while (true) {
    const ssize_t n = ::read(file.fd(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(Action::Read, path, errno);
    if (n == 0) break;
    pending.append(block.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (auto entry = reader.Line(pending.substr(start, end - start))) take(*entry);
    }
    pending.erase(0, start);
    if (pending.size() > kLongestLine) {
      throw Failure(Action::Read, path, Problem::ChecksumLineTooLong);
    }
  }
  if (!pending.empty()) {
    if (auto entry = reader.Line(pending)) take(*entry);
  }
}

const std::vector<ChecksumFileForm>& ChecksumFileForms() {
  static const std::vector<ChecksumFileForm> forms = {{".sha256", DigestKind::Sha256},
                                                      {".sha1", DigestKind::Sha1},
                                                      {".md5", DigestKind::Md5},
                                                      {".sfv", DigestKind::Crc32},
                                                      {".crc", DigestKind::Crc32}};
  return forms;
}

std::optional<RunChecksums> ReadRunChecksums(const std::string& firstPart, const RunNaming& naming,
                                             uid_t owner, Action action) {
  for (const ChecksumFileForm& form : ChecksumFileForms()) {
    const std::string path = naming.stem + form.extension;
    struct stat st {
    }, target{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Anyone may put a file of that name in a shared folder: trusted, it would make the
    // user's own good parts look corrupt, or check nothing of theirs.
    if (st.st_uid != owner || (::stat(path.c_str(), &target) == 0 && target.st_uid != owner)) {
      throw Failure(action, firstPart, Problem::ChecksumFileOfAnotherUser, {path});
    }
    RunChecksums listed{path, form.kind, {}, {}};
    const std::string whole = FileNameOf(naming.stem);
    struct stat folder {};
    const bool folderKnown = ::stat(FolderOf(path).c_str(), &folder) == 0;
    // A name listed twice must be listed alike, or one line is wrong whatever the bytes are.
    const auto keep = [&](std::optional<Digest>& slot, const Digest& digest,
                          const std::string& name) {
      if (slot && *slot != digest) {
        throw Failure(action, firstPart, Problem::ChecksumListedTwice, {name, path});
      }
      slot = digest;
    };
    ForEachChecksumEntry(path, form.kind, [&](const ChecksumEntry& entry) {
      std::string name = entry.name;
      while (name.starts_with("./")) name.erase(0, 2);
      if (name.find('/') != std::string::npos) {
        const std::string at = name[0] == '/' ? name : FolderOf(path) + "/" + name;
        struct stat its {};
        if (!folderKnown || ::stat(FolderOf(at).c_str(), &its) != 0 ||
            its.st_dev != folder.st_dev || its.st_ino != folder.st_ino) {
          return;  // a file elsewhere
        }
        name = FileNameOf(at);
      }
      if (name == whole) {
        keep(listed.whole, entry.digest, name);
      } else if (const int64_t number = naming.NumberOf(name); number > 0) {
        std::optional<Digest> slot;
        if (const auto known = listed.parts.find(number); known != listed.parts.end()) {
          slot = known->second;
        }
        keep(slot, entry.digest, name);
        listed.parts[number] = *slot;
      }
    });
    return listed;
  }
  return std::nullopt;
}

}  // namespace quarvel
