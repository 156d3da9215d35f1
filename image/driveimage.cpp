#include "driveimage.h"

#include "drive.h"
#include "imagefile.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>

namespace eos {

namespace {

// What driveImageFacts tells; an archival image's blocks only when asked,
// as they take reading the whole image through libdsk.
ImageFacts imageFacts(bool archivalBlocks) {
  const char* path = std::getenv("EOS_DRIVE");
  if (path == nullptr)
    path = "";
  struct stat st {};
  const bool exists = *path != '\0' && ::stat(path, &st) == 0;
  ImageFacts facts;
  facts.exists = exists;
  facts.medium = imageMedium(path, exists ? std::optional<int64_t>(st.st_size) : std::nullopt);
  if (exists && S_ISREG(st.st_mode))
    facts.blocks = st.st_size / kBlockSize;
  // An archival image holds a diskette, whatever the size of its file.
  const std::optional<ImageFormat> format =
      exists ? archivalFormat(path) : *path != '\0' ? archivalFormatByName(path) : std::nullopt;
  if (format) {
    facts.medium = mediumSettingValid() ? std::optional(Medium::Disk) : std::nullopt;
    facts.blocks = archivalBlocks && exists && S_ISREG(st.st_mode) ? archivalImageBlocks(path, *format) : -1;
  }
  // A floppy drive takes what its drive does; an image file what its format holds.
  if (format && (!exists || S_ISREG(st.st_mode)))
    facts.format = format;
  return facts;
}

} // namespace

ImageFacts driveImageFacts() { return imageFacts(true); }

bool createDriveImage(int64_t blocks) {
  const char* path = std::getenv("EOS_DRIVE");
  if (path == nullptr || *path == '\0')
    return false;
  if (const std::optional<ImageFormat> format = archivalFormatByName(path))
    return createArchivalImage(path, *format, blocks);
  return createImageFile(path, blocks * kBlockSize);
}

int16_t lastRawBlock() {
  constexpr int16_t kDiskette = 319;
  // An archival image holds a 5.25-inch diskette at most.
  const ImageFacts image = imageFacts(false);
  if (image.medium != Medium::Disk || image.blocks <= kDiskette + 1)
    return kDiskette;
  return static_cast<int16_t>(std::min<int64_t>(image.blocks - 1, INT16_MAX));
}

} // namespace eos
