// A host file written under a temporary name in its target's own directory
// and renamed onto the target only when complete, so that a failed copy never
// leaves a partial file and an earlier file of the target's name survives it.
// The data is flushed to stable storage before the rename and the directory
// after it, so that a power cut too leaves the old file or the new one.
#pragma once

#include "signals.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace eos {

class AtomicFile {
public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Starts a new file that will replace target. False when it cannot be made:
  // an empty name or one ending in "/" (EISDIR for a folder that is there,
  // ENOENT for none), no such directory, no permission (a
  // directory that may not be read cannot be flushed either), or a target
  // that exists but is not a regular file (a directory, a device, a pipe),
  // which a rename would not write to but replace. A target that exists and
  // may not be written is refused as creating it would be. A symbolic link to
  // a file stays: the file it names is the one replaced. One AtomicFile
  // making file after file in one directory opens that directory once.
  bool create(const char* target);
  // After a failed create, write or commit, errno says why.
  // False when fewer than n bytes could be written. The data is buffered, so
  // a failure may show only in commit.
  bool write(const uint8_t* data, size_t n);
  // Writes out and flushes the data, renames it onto the target and flushes
  // the directory. False on failure: before the rename the temporary file is
  // removed and the target is as it was; after it (replaced() is then true)
  // only the directory's flush failed, and the complete file is in place.
  bool commit();
  bool replaced() const { return replaced_; }
  // Closes and removes an uncommitted temporary file; true when it is gone.
  bool discard();

private:
  bool makeTemp(mode_t mode);
  bool failed();
  // The host's side: the temporary file of that name made beside the
  // target, never over one that exists (-1 with errno); flushed, closed,
  // renamed onto the target or removed; the folder flushed after the rename.
  int openNew(const std::string& name, mode_t mode);
  bool flushTemp();
  bool closeTemp();
  bool renameTemp();
  bool removeTemp();
  bool flushFolder();
  bool drain();

  std::string dir_;
  int dirFd_ = -1; // dir_, where both names live (POSIX)
  int fd_ = -1;
  std::string temp_;
  TempFileMark mark_; // temp_, removed if a signal ends the run
  std::string target_;
  bool replaced_ = false;
  size_t used_ = 0;
  std::array<uint8_t, 64 * 1024> buffer_;
};

} // namespace eos
