// The host side of rewriting a file in place: the source found and opened,
// and the temporary file beside it, made, held, flushed and renamed over the
// source in one step. While the temporary file exists the run holds it, so
// that another run in the same folder finds it in use instead of taking it
// for one left over from a run that was stopped, and never removes it.
#pragma once

#include "fileid.h"

#include <string>

namespace eos {

// A source as the rewrite found it.
struct RewriteSource {
  int fd = -1;                 // open for reading
  unsigned mode = 0;           // the permission bits the replacement gets
  bool writeProtected = false; // the user asked for it to stay as it is
  FileId id;
};

// The file a name stands for: a symbolic link is followed, so that the file
// it names is rewritten, in its own folder, and the link stays a link.
std::string rewriteTarget(const char* name);

// Opens a regular file for reading; false, with errno, for anything else.
bool openRewriteSource(const char* path, RewriteSource& source);
void closeRewriteSource(RewriteSource& source);
// Whether the name names something other than a regular file (a folder, a
// device, a pipe).
bool isOtherThanFile(const char* path);

// The folder of a source (as the path of the folder: "." for the current
// one), where the temporary file of the given name is made.
class RewriteFolder {
public:
  RewriteFolder(const std::string& folder, const char* tempName);
  ~RewriteFolder();
  RewriteFolder(const RewriteFolder&) = delete;
  RewriteFolder& operator=(const RewriteFolder&) = delete;

  // False when the folder cannot be used; errno says why.
  bool opened() const;
  // Whether the source is the temporary file: by name, or by being the very
  // file that the temporary name holds (a hard link to it, say).
  bool isTemp(const std::string& baseName, const FileId& source) const;
  // A new, empty temporary file for writing; -1 when it cannot be made.
  // One that a stopped run left is removed first; one in use by another run
  // (busy() then says so), or anything but a regular file there, makes the
  // creation fail rather than be followed.
  int createTemp();
  bool busy() const { return busy_; }
  // Gives the written temporary file the source's permission bits and
  // flushes it to stable storage, before it is renamed.
  bool finishTemp(unsigned mode);
  bool flushTemp();
  // Renames the temporary file over baseName in one step.
  bool renameTempOnto(const std::string& baseName);
  // Flushes the folder, which holds the rename; false with errno.
  bool flush();

private:
  void discard();

  std::string folder_;
  std::string temp_;
  int dirFd_ = -1; // the folder (POSIX)
  int fd_ = -1;    // the temporary file while it is made
  bool made_ = false;
  bool busy_ = false;
};

} // namespace eos
