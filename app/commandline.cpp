// SPDX-License-Identifier: MIT
#include "app/commandline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "engine/failure.h"
#include "engine/naming.h"
#include "engine/recovery.h"
#include "engine/stream.h"
#include "engine/translate.h"

namespace quarvel {
namespace {

// Turns the argument list into a CommandLine in two passes. Read walks the arguments from left to
// right, finds each option's row in kOptions through FindLong or FindShort and lets Take store its
// raw text in a Given. ReadCommandLine then checks what was given as a whole and only after that
// converts the texts into the fields of a Request. A mistake at any of these steps is thrown as a
// Mistake, so the first one found is the one reported, and ReadCommandLine returns it as kind
// Misused.
enum class Option {
  Split,
  Merge,
  Repair,
  Check,
  Recovery,
  Size,
  Parts,
  Output,
  Checksum,
  SuffixStyle,
  Ask,
  Quiet,
  Verbose,
  Desktop,
  JoinScript,
  Name,
  Help,
  Version
};

// The long name is kept without its dashes. valueOptional matters only together with takesValue:
// such an option never takes the next argument as its value.
struct OptionName {
  Option option;
  const char* longName;
  char shortName;  // 0: none
  bool takesValue;
  bool valueOptional = false;  // only as --opt=value, as GNU tools' --color[=WHEN]
};

// FindLong and FindShort return references into this table, which is why it must outlive the call.
// A new row can make a shortened option ambiguous that was accepted before: "--rep" means repair
// today, while "--re" already fits both repair and recovery.
constexpr OptionName kOptions[] = {
    {Option::Split, "split", 0, false},
    {Option::Merge, "merge", 0, false},
    {Option::Repair, "repair", 0, false},
    {Option::Check, "check", 0, false},
    {Option::Recovery, "recovery", 0, true},
    {Option::Size, "size", 'b', true},
    {Option::Parts, "parts", 'n', true},
    {Option::Output, "output", 'o', true},
    {Option::Checksum, "checksum", 0, true, true},
    {Option::SuffixStyle, "suffix-style", 0, true},
    {Option::Ask, "ask", 0, false},
    {Option::Quiet, "quiet", 'q', false},
    {Option::Verbose, "verbose", 'v', false},
    {Option::Desktop, "desktop", 0, false},
    {Option::JoinScript, "join-script", 0, false},
    {Option::Name, "name", 0, true},
    {Option::Help, "help", 'h', false},
    {Option::Version, "version", 'V', false},
};

// Joins the texts without tidying them: "../a" from "/home" becomes "/home/../a". An empty path
// stays empty, so callers that need a name test for that themselves.
std::string Absolute(const std::string& path, const std::string& currentFolder) {
  if (path.empty() || path[0] == '/' || currentFolder.empty()) return path;
  return currentFolder + "/" + path;
}

// stat follows symbolic links, so a link to a folder counts as one. A path that cannot be
// examined, a missing one included, counts as no folder.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Thrown while reading, caught below: the command line is wrong.
struct Mistake {
  // Already translated and filled in, without the program's name, which main puts before it.
  std::string text;
};

// What was given, before it is checked as a whole.
struct Given {
  // Empty for the bare form, in which no verb was given.
  std::optional<Option> verb;
  std::string verbWord;
  std::vector<std::string> files;
  // Empty means the option was not given, which differs from an empty text, as "--size=" leaves
  // it. A repeated option overwrites the earlier value, so the last one counts.
  std::optional<std::string> size, parts, output, suffixStyle, recovery, checksum, name;
  bool ask = false, quiet = false, verbose = false, desktop = false, joinScript = false,
       help = false, version = false;
  std::vector<std::string> words;  // the options given, as written, for messages
};

// A full match wins at once, whatever else begins the same way: "--check" is found although
// "checksum" starts with it, "--checks" means checksum, and "--chec" is ambiguous. An empty name,
// as in "--=x", begins every long name and so is ambiguous too.
const OptionName& FindLong(const std::string& name) {
  const OptionName* found = nullptr;
  for (const OptionName& option : kOptions) {
    const std::string full = option.longName;
    if (full == name) return option;
    // An unambiguous beginning, as getopt_long takes it.
    if (full.starts_with(name)) {
      if (found) throw Mistake{Fill(Tr("option '--{0}' is ambiguous"), {name})};
      found = &option;
    }
  }
  if (!found) throw Mistake{Fill(Tr("unrecognized option '--{0}'"), {name})};
  return *found;
}

const OptionName& FindShort(char name) {
  for (const OptionName& option : kOptions) {
    if (option.shortName == name) return option;
  }
  throw Mistake{Fill(Tr("invalid option -- '{0}'"), {std::string(1, name)})};
}

void Take(Given& given, const OptionName& option, const std::string& word,
          const std::optional<std::string>& value) {
  given.words.push_back(word);
  switch (option.option) {
    case Option::Split:
    case Option::Merge:
    case Option::Repair:
    case Option::Check:
      // Repeating the same verb is harmless; two different ones are refused, --repair with --check
      // as well.
      if (given.verb && *given.verb != option.option) {
        throw Mistake{Fill(Tr("{0} and {1} cannot be used together"), {given.verbWord, word})};
      }
      // Only verbs are bound to this order. "--split a -b 1M" is accepted, "a --split" is not.
      if (!given.files.empty()) {
        throw Mistake{Fill(Tr("{0} must come before the files (quarvel {0} FILE...)"), {word})};
      }
      given.verb = option.option;
      given.verbWord = word;
      break;
    case Option::Size:
      // Kept as text until the verb is known, so "--merge -b x" is reported as a misplaced option,
      // not as a bad size.
      given.size = value;
      break;
    case Option::Parts:
      given.parts = value;
      break;
    case Option::Output:
      given.output = value;
      break;
    case Option::Checksum:
      // Only a bare --checksum arrives without a value. "--checksum=" brings an empty text, which
      // is refused later as an unknown kind.
      given.checksum = value.value_or("sha256");
      break;
    case Option::SuffixStyle:
      given.suffixStyle = value;
      break;
    case Option::Recovery:
      given.recovery = value;
      break;
    case Option::Ask:
      given.ask = true;
      break;
    case Option::Quiet:
      given.quiet = true;
      break;
    case Option::Verbose:
      given.verbose = true;
      break;
    case Option::Desktop:
      given.desktop = true;
      break;
    case Option::JoinScript:
      given.joinScript = true;
      break;
    case Option::Name:
      given.name = value;
      break;
    case Option::Help:
      given.help = true;
      break;
    case Option::Version:
      given.version = true;
      break;
  }
}

Given Read(const std::vector<std::string>& args) {
  Given given;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The length test makes a lone "-" and an empty argument count as files, and it keeps arg[0]
    // from being examined as an option's dash in either. After "--" every argument is a file, a
    // second "--" included.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      given.files.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg.starts_with("--")) {
      // The first "=" divides name and value, so "--name=a=b" gives the value "a=b". For
      // "--size=10" it is at index 6, and the name is the 4 characters from index 2.
      const size_t equals = arg.find('=');
      const std::string name =
          arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const OptionName& option = FindLong(name);
      // Built from the table's name, so messages show the full option even where it was typed
      // shortened.
      const std::string word = std::string("--") + option.longName;
      std::optional<std::string> value;
      if (equals != std::string::npos) {
        if (!option.takesValue) {
          throw Mistake{Fill(Tr("option '{0}' doesn't allow an argument"), {word})};
        }
        value = arg.substr(equals + 1);
      } else if (option.takesValue && !option.valueOptional) {
        if (i + 1 >= args.size()) {
          throw Mistake{Fill(Tr("option '{0}' requires an argument"), {word})};
        }
        // The next argument is taken whatever it looks like: "--size --quiet" makes "--quiet" the
        // size. Moving i on keeps the loop from reading it a second time.
        value = args[++i];
      }
      Take(given, option, word, value);
    } else {
      // One argument may hold several short options: "-qn5" is -q, then -n with the value "5".
      for (size_t k = 1; k < arg.size(); ++k) {
        const OptionName& option = FindShort(arg[k]);
        const std::string word = std::string("-") + arg[k];
        std::optional<std::string> value;
        if (option.takesValue) {
          if (k + 1 < arg.size()) {
            // Everything after the letter is the value, an equals sign too: "-b=5" gives "=5".
            value = arg.substr(k + 1);
          } else if (i + 1 < args.size()) {
            value = args[++i];
          } else {
            throw Mistake{
                Fill(Tr("option requires an argument -- '{0}'"), {std::string(1, arg[k])})};
          }
          Take(given, option, word, value);
          // The value has used up the rest of this argument, so its characters must not be read as
          // further options.
          break;
        }
        Take(given, option, word, value);
      }
    }
  }
  return given;
}

// Accepts decimal digits only: no sign, space or unit. Empty text and a number beyond int64_t give
// nothing, while zero is returned and left to the caller's range check.
std::optional<int64_t> ParseCount(const std::string& text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : text) {
    // Tested before multiplying, since signed overflow is undefined. With 922337203685477580 read
    // so far, a 7 still fits and gives the largest int64_t; for an 8 the limit drops to
    // 922337203685477579 and the number is refused.
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// A Failure thrown by ParseSize and a size below one byte both end as nothing, so callers have one
// case to handle.
std::optional<int64_t> ParseSizeOption(const std::string& text) {
  try {
    const int64_t size = quarvel::ParseSize(text);
    if (size >= 1) return size;
  } catch (const Failure&) {
  }
  return std::nullopt;
}

CommandLine ReadCommandLine(const std::vector<std::string>& args,
                            const std::string& currentFolder) {
  CommandLine line;
  try {
    const Given given = Read(args);
    // Looked at before any combination is checked, so "--help -b x" still prints the help. Read
    // has already gone through all arguments, though, so an unknown option wins over --help.
    if (given.help) return {CommandLine::Help, {}, {}};
    if (given.version) return {CommandLine::Version, {}, {}};
    Request& request = line.request;
    // An empty optional equals no value, so without a verb all three flags are false and the
    // checks below refuse every option bound to a verb.
    const bool split = given.verb == Option::Split;
    const bool merge = given.verb == Option::Merge;
    const bool repair = given.verb == Option::Repair || given.verb == Option::Check;
    // Options that belong to one verb only.
    const auto needs = [&](bool present, bool allowed, const std::string& word,
                           const std::string& verb) {
      if (present && !allowed) throw Mistake{Fill(Tr("{0} goes with {1}"), {word, verb})};
    };
    needs(given.size.has_value(), split, "-b (--size)", "--split");
    needs(given.parts.has_value(), split, "-n (--parts)", "--split");
    needs(given.checksum.has_value(), split, "--checksum", "--split");
    needs(given.suffixStyle.has_value(), split, "--suffix-style", "--split");
    needs(given.recovery.has_value(), split, "--recovery", "--split");
    needs(given.joinScript, split, "--join-script", "--split");
    needs(given.name.has_value(), split, "--name", "--split");
    needs(given.ask, merge, "--ask", "--merge");
    needs(given.output.has_value(), split || merge, "-o (--output)", Tr("--split or --merge"));
    needs(given.quiet, split || merge || repair, "-q (--quiet)",
          Tr("--split, --merge, --repair or --check"));
    needs(given.verbose, split || merge || repair, "-v (--verbose)",
          Tr("--split, --merge, --repair or --check"));
    if (given.size && given.parts)
      throw Mistake{
          Fill(Tr("{0} and {1} cannot be used together"), {"-b (--size)", "-n (--parts)"})};
    if (given.quiet && given.verbose)
      throw Mistake{
          Fill(Tr("{0} and {1} cannot be used together"), {"-q (--quiet)", "-v (--verbose)"})};
    // Set before the bare form returns, so that --desktop is passed on with or without a verb.
    line.fromDesktop = given.desktop;
    // Further files are dropped without a message, and an empty first name leaves the request
    // without files. "-" has no special meaning here: it is made absolute like any other name.
    if (!given.verb) {
      // The bare form: the first file only, as a file manager's "Open with" gives it.
      if (!given.files.empty() && !given.files.front().empty()) {
        request.files.push_back(Absolute(given.files.front(), currentFolder));
      }
      return line;
    }
    request.operation = split                         ? RequestedOperation::Split
                        : merge                       ? RequestedOperation::Merge
                        : given.verb == Option::Check ? RequestedOperation::Check
                                                      : RequestedOperation::Repair;
    if (given.files.empty())
      throw Mistake{Fill(Tr("{0} needs at least one file"), {given.verbWord})};
    const bool fromInput =
        std::find(given.files.begin(), given.files.end(), kStandardStream) != given.files.end();
    // Only a merge can write to standard output. With --split, "-o -" goes on to the folder check
    // below as a folder named "-".
    const bool toOutput = merge && given.output == kStandardStream;
    for (const std::string& file : given.files) {
      if (file.empty()) throw Mistake{Tr("an empty file name")};
      // The stream's mark must stay as it is; with the current folder before it, it would be an
      // ordinary path.
      request.files.push_back(file == kStandardStream ? file : Absolute(file, currentFolder));
    }
    // Standard input is one stream, read once, and its parts need a name; the joined bytes
    // of one run go to standard output. Neither can be handed to another copy.
    if (fromInput) {
      if (!split) throw Mistake{Fill(Tr("{0} (standard input) goes with {1}"), {"-", "--split"})};
      if (given.files.size() > 1) {
        throw Mistake{Tr("- (standard input) is split on its own, without other files")};
      }
      if (!given.name) throw Mistake{Tr("- (standard input) needs --name NAME for its parts")};
      needs(given.parts.has_value(), false, "-n (--parts)", Tr("a file (not -)"));
    }
    // Standard input requires --name and --name requires standard input, so streamName is set
    // exactly when standard input is split.
    if (given.name) {
      if (!fromInput) throw Mistake{Fill(Tr("{0} goes with {1}"), {"--name", "-"})};
      const std::string& name = *given.name;
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw Mistake{Fill(Tr("--name: {q0} is no file name"), {name})};
      }
      request.streamName = name;
    }
    if (toOutput && given.files.size() > 1) {
      throw Mistake{Tr("-o - (standard output) takes the run of one first part")};
    }
    if ((fromInput || toOutput) && given.desktop) {
      throw Mistake{
          Fill(Tr("{0} and {1} cannot be used together"), {"--desktop", fromInput ? "-" : "-o -"})};
    }
    request.joinScripts = given.joinScript;
    if (given.checksum) {
      if (*given.checksum == "sfv") {
        request.checksum = ChecksumFile::Sfv;
      } else if (*given.checksum == "sha256") {
        request.checksum = ChecksumFile::Sha256;
      } else if (*given.checksum == "none") {
        request.checksum = ChecksumFile::None;
      } else {
        throw Mistake{
            Fill(Tr("invalid checksum file: '{0}' (sfv, sha256 or none)"), {*given.checksum})};
      }
    }
    // The comparison is exact, so "1" or "01" is refused. Without the option the request keeps its
    // default.
    if (given.suffixStyle) {
      if (*given.suffixStyle != "001" && *given.suffixStyle != "_1") {
        throw Mistake{Fill(Tr("invalid suffix style: '{0}' (001 or _1)"), {*given.suffixStyle})};
      }
      request.numbered = *given.suffixStyle == "001";
    }
    request.ask = given.ask;
    // main lists written files above 0 and allows progress on a terminal from 0 up. Both options
    // together were refused above, so the order of the tests does not matter.
    request.verbosity = given.quiet ? -1 : given.verbose ? 1 : 0;
    if (given.size) {
      const std::optional<int64_t> size = ParseSizeOption(*given.size);
      if (!size) throw Mistake{Fill(Tr("invalid number of bytes: '{0}'"), {*given.size})};
      request.splitSize = *size;
    }
    if (given.recovery) {
      // N slices, or P% of the parts as par2's -r asks.
      const std::string& text = *given.recovery;
      // "10%" sets recoveryPercent to 10 and "10" sets recovery to 10. A lone "%" leaves an empty
      // text, which ParseCount refuses.
      const bool percent = !text.empty() && text.back() == '%';
      const std::optional<int64_t> amount =
          ParseCount(percent ? text.substr(0, text.size() - 1) : text);
      // The limit depends on the form given. This check has to come before the amount is narrowed
      // from 64 bits to int.
      if (!amount || *amount < 1 || *amount > (percent ? kMaxRecoveryPercent : kMaxRecoveryParts)) {
        throw Mistake{
            // xgettext:no-c-format
            Fill(Tr("invalid number of recovery slices: '{0}' (1 to {1}, or 1% to {2}% of the "
                    "parts)"),
                 {text, std::to_string(kMaxRecoveryParts), std::to_string(kMaxRecoveryPercent)})};
      }
      (percent ? request.recoveryPercent : request.recovery) = static_cast<int>(*amount);
      // The set checks every part by its MD5 and CRC-32: a checksum file only where asked.
      if (!given.checksum) request.checksum = ChecksumFile::None;
    }
    if (given.parts) {
      const std::optional<int64_t> parts = ParseCount(*given.parts);
      if (!parts || *parts < 1 || *parts > kMostPartsAsked) {
        throw Mistake{Fill(Tr("invalid number of parts: '{0}' (1 to {1})"),
                           {*given.parts, std::to_string(kMostPartsAsked)})};
      }
      request.parts = *parts;
    }
    // Standard input has no folder of its own to put the parts beside, so they go to the current
    // one unless -o names another.
    if (fromInput && !given.output) request.output = currentFolder;
    if (toOutput) {
      request.output = kStandardStream;
    } else if (given.output) {
      if (given.output->empty()) throw Mistake{Tr("-o (--output) needs a path")};
      // For a merge of one run the path need not exist, as it may name the joined file. In the
      // other cases the folder must already be there.
      request.output = Absolute(*given.output, currentFolder);
      // Parts go into a folder; a merge of several runs too.
      if ((split || request.files.size() > 1) && !IsFolder(request.output)) {
        throw Mistake{Fill(
            split ? Tr("-o (--output): {q0} is not a folder")
                  : Tr("-o (--output): {q0} is not a folder (with several files, it must be one)"),
            {*given.output})};
      }
    }
  } catch (const Mistake& mistake) {
    // Returns a fresh CommandLine, so a half-filled request never reaches the caller.
    return {CommandLine::Misused, {}, mistake.text};
  }
  return line;
}

}  // namespace quarvel
