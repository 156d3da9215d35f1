// The in-place rewrite that the text converters share. The converted content
// goes to "xxxcbxxx.tmp" in the source's own directory and replaces the source
// in one rename only when every byte was read, written and flushed to stable
// storage, so a failed run leaves the source as it was and no temporary file
// behind; the directory is flushed after the rename, so that a power cut
// leaves the old file or the new one.
#pragma once

#include "inplace.h"

#include <cstddef>
#include <cstdint>

namespace eos::rewrite {

constexpr const char* tempFileName = "xxxcbxxx.tmp";

// Bytes move through the source and the temporary file in chunks this large.
constexpr size_t kChunk = 128 * 1024;
// What a run may be read past its end: a vector of lanes less one.
constexpr size_t kReadSlack = 15;

// The source, read through a buffer of its own.
class Source {
public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source();

  // Opens a regular file for reading; false for anything else (a
  // directory, a device, a pipe).
  bool open(const char* name);
  const RewriteSource& file() const { return file_; }
  void close();
  // The next byte, or -1 at the end of the file or after a read error.
  int get();
  // The next run of at most max bytes; false at the end or after a read error.
  // The kReadSlack bytes after a run may be read too; what they hold is of
  // no meaning.
  bool next(const uint8_t*& data, size_t& n, size_t max = kChunk);
  // A read failed: what was read so far is not the whole file.
  bool failed() const { return failed_; }
  int error() const { return error_; } // the reason, after a failure

private:
  bool fill();
  RewriteSource file_;
  bool failed_ = false;
  int error_ = 0;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint8_t buf_[kChunk + kReadSlack] = {}; // cleared, as bytes past what a read filled are read too
};

// The temporary file as the transform sees it: a buffer drained in chunks,
// which the transform fills in place. After a failed write it takes nothing
// more.
class Output {
public:
  // Room for n bytes (at most kChunk) at the end of the buffer, writing out
  // what it holds first when that is needed; nullptr once a write has
  // failed. Mark what was filled with used().
  uint8_t* room(size_t n) { return failed_ || kChunk - len_ < n ? drainForRoom(n) : buf_ + len_; }
  void used(size_t n) { len_ += n; }
  // The room left before the buffer must be written out.
  size_t roomLeft() const { return kChunk - len_; }
  bool failed() const { return failed_; }
  int error() const { return error_; } // the reason, after a failure

protected:
  bool drain();
  int fd_ = -1;

private:
  uint8_t* drainForRoom(size_t n);
  bool failed_ = false;
  int error_ = 0;
  size_t len_ = 0;
  uint8_t buf_[kChunk];
};

// What each converter puts into the rewrite. A step that stops on a read error
// prints nothing: the rewrite reports it.
class Steps {
public:
  // Reads the source from its start before the temporary file exists. False
  // ends the run after the step's own message.
  virtual bool check(Source&) { return true; }
  // Converts the rest of the source into outFile, up to the source's real end or
  // until a write or a read fails.
  virtual void transform(Source& inFile, Output& outFile) = 0;
  // Reports a failed write to the temporary file, the final flush included.
  virtual void reportWriteError();

protected:
  ~Steps() = default;
};

// A converter's whole run: exactly one argument, else usage() and kExitUsage;
// then the in-place rewrite of the file it names. Returns the exit status.
int run(int argc, char* argv[], void (*usage)(), Steps& steps);

} // namespace eos::rewrite
