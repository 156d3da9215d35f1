#include "drive.h"

#include "progname.h"

#include <cstdio>

namespace eos {

namespace {

// A build without libdsk reaches raw images only.
std::string withoutLibdsk(const std::string& path, const ImageFormat& format) {
  return path + " is " + format.name + ", which only a build with libdsk reaches; build the programs with " +
         "libdsk4-dev installed, or convert the image to a raw one with dsktrans -otype rawoo";
}

} // namespace

// A floppy drive is read as the block device the kernel's driver gives,
// set up with setfdprm.
std::unique_ptr<ImageStore> openArchivalStore(const ImageFile& file, const ImageFormat& format, DriveLog& log) {
  if (file.device)
    return openRawStore(file, log);
  log.notReady(withoutLibdsk(file.path, format));
  return nullptr;
}

int64_t archivalImageBlocks(const char*, const ImageFormat&) { return -1; }

bool createArchivalImage(const char* path, const ImageFormat& format, int64_t) {
  std::fprintf(stderr, "%s: cannot make %s: %s\n", programName(), path,
               withoutLibdsk(path, format).c_str());
  return false;
}

} // namespace eos
