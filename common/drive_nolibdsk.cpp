#include "drive.h"

namespace eos {

// A build without libdsk reaches raw images only.
std::unique_ptr<ImageStore> openArchivalStore(const ImageFile& file, const ImageFormat& format, DriveLog& log) {
  log.notReady(file.path + " is " + format.name + ", which only a build with libdsk reaches; build the programs " +
               "with libdsk4-dev installed, or convert the image to a raw one with dsktrans -otype rawoo");
  return nullptr;
}

} // namespace eos
