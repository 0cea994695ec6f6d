// SPDX-License-Identifier: MIT
// The atomic replacement of a file: written beside it under a temporary name, put in place
// with one rename. The merge's output and the settings file are written through it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "engine/openfile.h"

namespace quarvel {

// A file that takes the place of `path` only once it is complete: written under a temporary
// name in the same folder (an unnamed file where the file system has them, else a hidden
// name with a random end that nothing had, made with O_EXCL), and put in place with one
// rename by Commit. Until then an earlier file of that name stays exactly as it was; a
// failure, or the end of the process by a signal or Cancel, leaves no temporary file. A
// hidden file left by a process that was killed outright is removed by the next
// replacement of the same path; nothing else of that form, and nothing of another user's.
//
// The earlier file keeps create mode's refusals: it is held exclusively for as long as
// this lives, and a link, anything but a regular file, another user's file that this user
// may not write, or another user's in a world-writable sticky folder is refused ("Unable to
// create file"), as is a folder where no file can be made. The user's own file is replaced
// even when read-only. The new file gets `mode` less the umask, and the earlier file's owner
// and group where this process may give them (root).
struct ReplacementOptions {
  mode_t mode = 0666;
  // The umask the new file gets, where not the process's own (-1): that of another start.
  int umask = -1;
  // Whether the file is flushed to the disk before it takes the earlier one's place. The
  // merge's output is not: its parts are still there to join again, and a flush of every
  // output would cost a small job more than the job. The settings are: a crash must not
  // leave an empty settings file where the user had one.
  bool synced = false;
  // Always under a hidden name, even where the file system has unnamed files: the way taken
  // where it has none.
  bool hiddenName = false;
};

class ReplacementFile {
 public:
  explicit ReplacementFile(std::string path, ReplacementOptions options = {});
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // The file being written; its path is the final one, for messages.
  const OpenFile& file() const { return temporary_; }
  // Puts the complete file in place of the earlier one.
  void Commit();

 private:
  // ".NAME.quarvel-partial-" and six random letters or digits, in the path's folder.
  std::string NewHiddenName() const;
  // Gives the temporary file a new hidden name by `make` (false with errno set when it
  // could not), trying another while the name is taken; it is then removed on every way out.
  void TakeHiddenName(const std::function<bool(const std::string&)>& make);
  void RemoveLeftHidden();
  // Links the unnamed file under `name`; false with errno set when it cannot.
  bool LinkUnnamed(const std::string& name);

  static constexpr char kHiddenMark[] = ".quarvel-partial-";
  static constexpr size_t kHiddenRandom = 6;
  std::string path_;
  std::string hiddenStem_;  // the hidden name without its random end
  std::string hidden_;
  OpenFile earlier_;
  OpenFile temporary_;
  bool named_ = false;  // the temporary file is reachable under hidden_
  int slot_ = -1;       // its place among the files a signal removes
  bool synced_;
};

// Removes every hidden temporary file this process is writing. Safe in a signal handler;
// for the ways out of the process that skip destructors.
void RemoveTemporaryFiles();

}  // namespace quarvel
