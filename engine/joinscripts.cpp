// SPDX-License-Identifier: MIT
#include "engine/joinscripts.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "engine/checksum.h"
#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/replacement.h"

namespace quarvel {

namespace {

// Reads the parts of a run back in order, takes a SHA-256 and a POSIX cksum of their joined bytes
// in one pass, and writes two scripts beside them that join the parts and check the result.
// WriteJoinScripts drives this: the digests must be final before the script texts are built, as
// they are written into them. The text builders touch no files and only return strings. Stems go
// into the scripts through the quoting helpers, each made for the rules of its own shell.
constexpr uint32_t kCksumPolynomial = 0x04C11DB7;

// Entry i is what eight shifts make of byte i placed at the top of the register. For i = 1 the bit
// reaches the top after seven shifts and the eighth leaves the polynomial itself, 0x04C11DB7.
const std::array<uint32_t, 256>& CksumTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i << 24;
      for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ kCksumPolynomial : crc << 1;
      }
      t[i] = crc;
    }
    return t;
  }();
  return table;
}

// Takes the running value and gives the new one, so data fed in pieces ends at the same value as
// data fed at once.
uint32_t CksumBytes(uint32_t crc, const uint8_t* data, size_t size) {
  const auto& table = CksumTable();
  for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xff];
  return crc;
}

// Between single quotes for sh: a quote ends them, is written escaped, and starts them again.
std::string ShellQuoted(const std::string& text) {
  // The name it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Between double quotes for cmd, where only % still means something in a batch file.
std::string CmdQuoted(const std::string& text) {
  // 100%.txt becomes "100%%.txt". A double quote is not escaped here; CheckJoinScriptNames refuses
  // names that hold one.
  std::string quoted = "\"";
  for (char c : text) quoted += c == '%' ? std::string("%%") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

void PosixCksum::Update(const void* data, size_t size) {
  crc_ = CksumBytes(crc_, static_cast<const uint8_t*>(data), size);
  size_ += static_cast<int64_t>(size);
}

// Works on a copy of the running value, so it changes nothing and Update may go on afterwards. A
// size of 300 (0x012C) feeds 0x2C and then 0x01; a size of 0 feeds no length byte.
uint32_t PosixCksum::Final() const {
  uint32_t crc = crc_;
  // Then the length, least significant byte first, as many bytes as it needs.
  for (uint64_t n = static_cast<uint64_t>(size_); n != 0; n >>= 8) {
    const auto byte = static_cast<uint8_t>(n & 0xff);
    crc = CksumBytes(crc, &byte, 1);
  }
  return ~crc;
}

// Judges the last name of the stem alone, by what Windows does not take in a file name: certain
// characters, or a space or dot at the end.
void CheckJoinScriptNames(const std::string& stem) {
  const std::string name = FileNameOf(stem);
  const bool refused = name.empty() || name.back() == ' ' || name.back() == '.' ||
                       std::any_of(name.begin(), name.end(), [](char c) {
                         // Where char is signed, the bytes of a non-ASCII letter are negative and
                         // would count as control characters without the cast.
                         return static_cast<unsigned char>(c) < 0x20 ||
                                std::string_view("\"<>|*?:\\").find(c) != std::string_view::npos;
                       });
  if (refused) throw Failure(Action::Split, stem, Problem::NoWindowsName, {name});
}

std::string ShellJoinScriptName(const std::string& stem) { return stem + ".join.sh"; }
std::string WindowsJoinScriptName(const std::string& stem) { return stem + ".join.cmd"; }

std::string ShellJoinScript(const std::string& stem, int64_t count, bool numbered,
                            const std::string& sha256, uint32_t cksum, int64_t size) {
  const std::string name = FileNameOf(stem);
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Joins " + std::string(numbered ? "the numbered" : "the") +
       " parts of this run, in order, "
       "and checks the file they make.\n";
  s += "# Written by Quarvel beside the parts; run it with any POSIX shell: sh " +
       FileNameOf(ShellJoinScriptName(stem)) + "\n";
  s += "set -eu\n";
  // The script names its files without a folder, so it must first go to where it lies; the parts
  // can then be moved together with it.
  s += "cd \"$(dirname -- \"$0\")\"\n";
  s += "name=" + ShellQuoted(name) + "\n";
  s += "count=" + std::to_string(count) + "\n";
  s += "sha256=" + sha256 + "\n";
  // The checksum, a space and the size, in the form the cksum command prints for standard input,
  // so the script can compare the two as text.
  s += "cksum='" + std::to_string(cksum) + " " + std::to_string(size) + "'\n";
  // These must spell the same names as SplitNaming, which WriteJoinScripts reads the parts by.
  // Part 7 is NAME.007 or NAME._7; three digits are a minimum, so part 1000 is NAME.1000.
  s += numbered ? "part() { printf '%s.%03d' \"$name\" \"$1\"; }\n"
                : "part() { printf '%s._%d' \"$name\" \"$1\"; }\n";
  // The parts are gathered under a name with the shell's process id, and only a file that matches
  // gets the final name. The signal trap turns a signal into an exit, so that the EXIT trap
  // removes the unfinished file. A checking tool that is there but fails passes the turn to the
  // next. The tools read standard input, so no file name of ours enters their output.
  s += "if [ -e \"$name\" ]; then\n"
       "  echo \"$name: already there; move it away to join the parts again\" >&2\n"
       "  exit 1\n"
       "fi\n"
       "joined=\"$name.joining.$$\"\n"
       "trap 'rm -f -- \"$joined\"' EXIT\n"
       "trap 'exit 1' HUP INT TERM\n"
       ": >\"$joined\"\n"
       "i=1\n"
       "while [ \"$i\" -le \"$count\" ]; do\n"
       "  p=$(part \"$i\")\n"
       "  if [ ! -f \"$p\" ]; then\n"
       "    echo \"$p: missing; the run has $count parts\" >&2\n"
       "    exit 1\n"
       "  fi\n"
       "  cat -- \"$p\" >>\"$joined\"\n"
       "  i=$((i + 1))\n"
       "done\n"
       "if command -v sha256sum >/dev/null 2>&1 && got=$(sha256sum <\"$joined\"); then\n"
       "  got=${got%% *} want=$sha256 how=SHA-256\n"
       "elif command -v shasum >/dev/null 2>&1 && got=$(shasum -a 256 <\"$joined\"); then\n"
       "  got=${got%% *} want=$sha256 how=SHA-256\n"
       "elif command -v cksum >/dev/null 2>&1 && got=$(cksum <\"$joined\"); then\n"
       "  set -- $got\n"
       "  got=\"$1 $2\" want=$cksum how=cksum\n"
       "else\n"
       "  echo \"$name: neither sha256sum, shasum nor cksum is there to check it with\" >&2\n"
       "  exit 1\n"
       "fi\n"
       "if [ \"$got\" != \"$want\" ]; then\n"
       "  echo \"$name: the joined parts do not match ($how): a part is damaged or of another "
       "run\" >&2\n"
       "  exit 1\n"
       "fi\n"
       "mv -- \"$joined\" \"$name\"\n"
       "trap - EXIT\n"
       "echo \"$name: joined from $count parts and checked ($how)\"\n";
  return s;
}

std::string WindowsJoinScript(const std::string& stem, int64_t count, bool numbered,
                              const std::string& sha256) {
  const std::string name = FileNameOf(stem);
  const std::string joined = CmdQuoted(name + ".joining");
  std::string s;
  // Each line of the batch file ends in CR LF, as cmd expects.
  const auto line = [&s](const std::string& text) { s += text + "\r\n"; };
  line("@echo off");
  line("rem Joins the parts of this run, in order, and checks the file they make.");
  line("rem Written by Quarvel beside the parts; run it from the folder or by a double-click.");
  line("setlocal");
  line("cd /d \"%~dp0\"");
  line("if exist " + CmdQuoted(name) + " goto there");
  // copy /b joins the files named with + between them; a line holds a few thousand
  // characters, so a long run is joined in pieces, and the pieces then.
  constexpr size_t kLine = 4000;
  std::vector<std::string> inputs;
  const RunNaming naming = SplitNaming(stem, numbered);
  // The names alone: the script runs in the parts' folder.
  for (int64_t k = 1; k <= count; ++k) inputs.push_back(CmdQuoted(FileNameOf(naming.PartName(k))));
  // Goes into the names of the pieces, so that a later round never writes over a piece it is
  // reading.
  int level = 0;
  std::vector<std::string> pieces;
  // Each round joins its inputs into fewer pieces, which are the inputs of the next, until a round
  // leaves a single one. That takes a count of at least 1.
  while (true) {
    std::vector<std::string> outputs;
    size_t at = 0;
    while (at < inputs.size()) {
      std::string sources = inputs[at++];
      // The 3 is the length of " + ". With quoted names of 20 characters, 174 fit on a line (3999
      // characters), so 1000 parts make 6 pieces, and a second round joins those. The first source
      // is taken without a test, so every line has one.
      while (at < inputs.size() && sources.size() + inputs[at].size() + 3 < kLine) {
        sources += " + " + inputs[at++];
      }
      outputs.push_back(CmdQuoted(name + ".joining." + std::to_string(level) + "." +
                                  std::to_string(outputs.size() + 1)));
      line("copy /b " + sources + " " + outputs.back() + " >nul || goto failed");
    }
    for (const std::string& input : inputs) {
      if (input.find(".joining.") != std::string::npos) line("del " + input);
    }
    if (outputs.size() == 1) {
      line("ren " + outputs.front() + " " + CmdQuoted(name + ".joining"));
      break;
    }
    inputs = outputs;
    ++level;
  }
  // certutil prints the digest on a line among others; findstr wants a whole line equal to it in
  // either letter case, and fails when there is none.
  line("certutil -hashfile " + joined + " SHA256 | findstr /i /x /c:\"" + sha256 +
       "\" >nul || goto damaged");
  line("ren " + joined + " " + CmdQuoted(name));
  line("echo Joined from " + std::to_string(count) + " parts and checked (SHA-256).");
  // Without this exit cmd would run on into the lines under the next label.
  line("exit /b 0");
  line(":there");
  line("echo The joined file is there already: move it away to join the parts again.");
  line("exit /b 1");
  line(":damaged");
  line("del " + joined);
  line("echo The joined parts do not match (SHA-256): a part is damaged or of another run.");
  line("exit /b 1");
  line(":failed");
  // The wildcard takes the numbered pieces of whichever round failed.
  line("del " + CmdQuoted(name + ".joining.*") + " 2>nul");
  line("echo A part is missing or cannot be read; the run has " + std::to_string(count) +
       " parts.");
  line("exit /b 1");
  return s;
}

std::vector<std::string> WriteJoinScripts(SplitMergeHost& host, const std::string& stem,
                                          int64_t count, bool numbered, int umask) {
  Hasher sha256(DigestKind::Sha256);
  PosixCksum cksum;
  std::vector<char> buffer(static_cast<size_t>(1) << 20);
  const RunNaming naming = SplitNaming(stem, numbered);
  for (int64_t k = 1; k <= count; ++k) {
    const OpenFile part = OpenForReading(naming.PartName(k));
    // The digests run on from part to part, so they are those of the joined file. An empty read
    // ends a part.
    for (int64_t at = 0;;) {
      const size_t n = ReadAt(part, buffer.data(), buffer.size(), at);
      if (n == 0) break;
      sha256.Update(buffer.data(), n);
      cksum.Update(buffer.data(), n);
      at += static_cast<int64_t>(n);
      // Asked after each buffer of at most 1 MiB. The scripts are written after this loop, so a
      // stop here leaves none of them new or changed.
      if (StopAsked(host)) throw Stopped(Action::Split, stem, Problem::SplitStopped);
    }
  }
  const std::string hex = DigestHex(sha256.Final());
  const std::vector<std::pair<std::string, std::string>> scripts = {
      {ShellJoinScriptName(stem),
       ShellJoinScript(stem, count, numbered, hex, cksum.Final(), cksum.size())},
      {WindowsJoinScriptName(stem), WindowsJoinScript(stem, count, numbered, hex)}};
  std::vector<std::string> written;
  for (const auto& [path, text] : scripts) {
    // The shell script may be run as a program; both are the user's to read and run.
    ReplacementFile file(
        path, {.mode = path.ends_with(".sh") ? mode_t{0777} : mode_t{0666}, .umask = umask});
    // The text goes to a temporary file that takes the script's name only at Commit; when writing
    // fails, an earlier script of that name stays as it was.
    WriteAll(file.file(), text);
    file.Commit();
    written.push_back(path);
  }
  return written;
}

}  // namespace quarvel
