/*
 * Converts a text file in place by writing the result to a temporary file in the same folder and
 * renaming that over the source. run checks the arguments and inPlaceRewrite drives the sequence,
 * while the caller's Steps supplies the check and the conversion. Source and Output buffer the
 * reads and writes and remember a failure, so the conversion can run to its end and the outcome is
 * tested afterwards. Until the rename, every failure leaves the source under its own name.
 */
#include "rewrite.h"

#include "hostpath.h"
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace eos::rewrite {

namespace {

// "xxxcbxxx.tmp" in the source's folder: removed again unless it was renamed
// over the source.
class TempFile : public Output {
public:
  // Keeps only a reference, so the folder must outlive this object; inPlaceRewrite declares the
  // folder first for that reason.
  explicit TempFile(RewriteFolder& folder) : folder_(folder) {}

  bool create() { return (fd_ = folder_.createTemp()) >= 0; }
  bool busy() const { return folder_.busy(); }
  // Writes out the buffer and sets the mode.
  bool finish(unsigned mode) { return drain() && folder_.finishTemp(mode); }
  bool flush() { return folder_.flushTemp(); }
  bool renameOnto(const std::string& name) { return folder_.renameTempOnto(name); }

private:
  RewriteFolder& folder_;
};

// The folder of a path: what comes before its name ("/" for a file at the
// root, "." when there is none).
std::string dirOf(const std::string& path) {
  // "dir/a.txt" gives "dir", "/a.txt" keeps its slash and gives "/", and a name right after a
  // colon keeps the colon.
  const size_t name = nameStart(path);
  if (name == 0)
    return ".";
  return name == 1 || path[name - 1] == ':' ? path.substr(0, name) : path.substr(0, name - 1);
}

int inPlaceRewrite(const char (&inFileName)[kNameField], Steps& steps) {
  const std::string path = rewriteTarget(inFileName);
  Source inFile;
  if (!inFile.open(path.c_str())) {
    const int why = errno;
    std::printf("Error opening input file: %s\n", inFileName);
    if (isOtherThanFile(path.c_str()))
      std::fprintf(stderr, "%s: %s is not a regular file\n", programName(), path.c_str());
    else
      hostFailure("cannot open", path.c_str(), why);
    return kExitFailure;
  }
  // A refusal without a read error adds no message here, only the failure status.
  if (!steps.check(inFile)) {
    if (inFile.failed()) {
      std::printf("Error reading input file: %s\n", inFileName);
      hostFailure("cannot read", path.c_str(), inFile.error());
    }
    return kExitFailure;
  }
  // A copy, because the mode and write protection are still needed after inFile is closed.
  const RewriteSource source = inFile.file();
  const std::string dirName = dirOf(path);
  const std::string baseName = path.substr(nameStart(path));
  RewriteFolder dir(dirName, tempFileName);
  // Tested before the temporary file is created, since source and output would otherwise be the
  // same file.
  if (dir.opened() && dir.isTemp(baseName, source.id)) {
    std::printf("Source file is the temporary file: %s\n", inFileName);
    return kExitFailure;
  }
  TempFile outFile(dir);
  if (!dir.opened() || !outFile.create()) {
    // Saved at once, as the printing that follows may change errno.
    const int why = errno;
    std::printf("Error opening temporary output file: %s\n", tempFileName);
    const std::string temp = dirName + "/" + tempFileName;
    if (outFile.busy())
      std::fprintf(stderr, "%s: %s is in use by another run in that folder\n", programName(), temp.c_str());
    else
      hostFailure("cannot create", temp.c_str(), why);
    return kExitFailure;
  }
  std::puts("Processing...");
  steps.transform(inFile, outFile);
  inFile.close();
  // transform returns nothing, so a read error that cut the input short shows only here; without
  // this test a truncated text could replace the source.
  if (inFile.failed()) {
    std::printf("Error reading input file: %s\n", inFileName);
    hostFailure("cannot read", path.c_str(), inFile.error());
    return kExitFailure;
  }
  const auto writeFailed = [&] {
    // A failed buffer write has stored its own error; otherwise the folder call that just failed
    // left its reason in errno.
    const int why = outFile.failed() ? outFile.error() : errno;
    steps.reportWriteError();
    hostFailure("cannot write", (dirName + "/" + tempFileName).c_str(), why);
    return kExitFailure;
  };
  if (outFile.failed() || !outFile.finish(source.mode))
    return writeFailed();
  // Write protection stands for DOS's read-only attribute.
  if (source.writeProtected) {
    std::printf("Error deleting source file: %s\n", inFileName);
    return kExitFailure;
  }
  // The contents go to disk before the rename, so that the source's name does not come to stand
  // for text not yet stored.
  if (!outFile.flush())
    return writeFailed();
  if (!outFile.renameOnto(baseName)) {
    const int why = errno;
    std::printf("Error renaming temp file to %s\n", inFileName);
    hostFailure("cannot rename onto", path.c_str(), why);
    return kExitFailure;
  }
  // The source is already replaced at this point, so the message says where the converted text is,
  // though the run still counts as failed.
  if (!dir.flush()) {
    std::fprintf(stderr, "%s: cannot flush folder %s to disk: %s; %s holds the converted text\n", programName(),
                 dirName.c_str(), std::strerror(errno), inFileName);
    return kExitFailure;
  }
  std::puts("Complete.");
  return kExitOk;
}

} // namespace

Source::~Source() { close(); }

bool Source::open(const char* name) { return openRewriteSource(name, file_); }

void Source::close() { closeRewriteSource(file_); }

// False means end of input or an error, which only failed_ tells apart. An interrupted read is
// tried again.
bool Source::fill() {
  pos_ = len_ = 0;
  while (file_.fd >= 0 && !failed_) {
    const ssize_t got = ::read(file_.fd, buf_, kChunk);
    if (got >= 0) {
      len_ = static_cast<size_t>(got);
      return got > 0;
    }
    failed_ = errno != EINTR;
    error_ = errno;
  }
  return false;
}

int Source::get() {
  if (pos_ == len_ && !fill())
    return -1;
  return buf_[pos_++];
}

// Lends a piece of the buffer instead of copying it; the pointer holds only until the next refill.
// With 100 bytes left and max 64, successive calls give 64 and then 36.
bool Source::next(const uint8_t*& data, size_t& n, size_t max) {
  if (pos_ == len_ && !fill())
    return false;
  data = buf_ + pos_;
  n = std::min(len_ - pos_, max);
  pos_ += n;
  return true;
}

// After a drain the whole buffer is free, so n must not exceed kChunk. Null means an earlier or
// present write failure.
uint8_t* Output::drainForRoom(size_t n) {
  if (failed_ || (kChunk - len_ < n && !drain()))
    return nullptr;
  return buf_ + len_;
}

// A short write continues from where it stopped. A write of zero bytes counts as EIO, which keeps
// the loop from spinning forever.
bool Output::drain() {
  size_t done = 0;
  while (done < len_ && !failed_) {
    const ssize_t put = ::write(fd_, buf_ + done, len_ - done);
    if (put > 0)
      done += static_cast<size_t>(put);
    else if (put == 0 || errno != EINTR) {
      failed_ = true;
      error_ = put == 0 ? EIO : errno;
    }
  }
  // Emptied on failure too: the unwritten bytes are dropped, and failed_ stays set to report the
  // loss.
  len_ = 0;
  return !failed_;
}

void Steps::reportWriteError() { std::printf("Error writing temporary output file: %s\n", tempFileName); }

int run(int argc, char* argv[], void (*usage)(), Steps& steps) {
  if (argc != 2) {
    usage();
    return kExitUsage;
  }
  char inFileName[kNameField];
  if (!copyName(inFileName, argv[1])) {
    std::fputs(kArgumentTooLong, stdout);
    return kExitUsage;
  }
  return inPlaceRewrite(inFileName, steps);
}

} // namespace eos::rewrite
