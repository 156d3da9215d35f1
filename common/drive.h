// Where the sectors of the image drive 0 is open on are kept, by the kind of
// image: a raw image holds them in place (drive_raw.cpp); an archival format
// holds them through libdsk (drive_libdsk.cpp, or drive_nolibdsk.cpp where
// the build has no libdsk). The image drive (sector.cpp) opens and locks the
// file and hands it to the store of its kind.
#pragma once

#include "imageformat.h"
#include "medium.h"
#include "sector.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace eos {

// How a store tells why it failed; the drive says a reason once a run.
class DriveLog {
public:
  virtual void reason(const char* what, const char* why) = 0;
  virtual void notReady(const std::string& why) = 0;

protected:
  ~DriveLog() = default;
};

// The image file or device as the drive holds it.
struct ImageFile {
  int fd = -1;
  std::string path;
  bool writable = false;
  int readOnlyReason = 0; // errno of the open for writing that failed
  bool device = false;    // a block device, not a file
};

// The sector service of one open image.
class ImageStore : public SectorService {
public:
  // The bytes a raw disk image of the same volume room would hold.
  virtual int64_t size() const = 0;
  // The image as an operation finds it under its lock: what the store kept
  // from an earlier operation may be out of date.
  virtual void seen(const struct stat& st) = 0;
  // The descriptor of a new image file that flush renamed over the image,
  // locked, for the drive to hold from then on; -1 when there is none.
  virtual int takeReplacement() { return -1; }
};

// A raw image of the medium, imageSize bytes long.
std::unique_ptr<ImageStore> openRawStore(const ImageFile& file, Medium medium, int64_t imageSize, DriveLog& log);

// An image in an archival format, or a floppy drive, through libdsk;
// nullptr when it cannot be had (the log has said why).
std::unique_ptr<ImageStore> openArchivalStore(const ImageFile& file, const ImageFormat& format, DriveLog& log);

// Locks a new image file, about to be renamed over the image, as a writer
// locks the image; it never waits, as no other run knows the file yet.
bool lockNewImage(int fd);

} // namespace eos
