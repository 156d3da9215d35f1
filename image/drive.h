// Where the sectors of the image drive 0 is open on are kept, by the kind of
// image: a raw image holds them in place (drive_raw.cpp); an archival format
// holds them through libdsk (drive_libdsk.cpp, or drive_nolibdsk.cpp where
// the build has no libdsk). The image drive (sector.cpp) opens and locks the
// file and hands it to the store of its kind.
#pragma once

#include "imagefile.h"
#include "imageformat.h"
#include "medium.h"
#include "sectorservice.h"

#include <cstdint>
#include <memory>
#include <string>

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
  int64_t size = 0;       // a device's too
  Medium medium = Medium::Disk;
};

// The sector service of one open image.
class ImageStore : public SectorService {
public:
  // The bytes a raw disk image of the same volume room would hold.
  virtual int64_t size() const = 0;
  // libdsk's name for an archival image's format; empty for a raw image,
  // whose file's bytes are the sectors.
  virtual std::string format() const = 0;
  bool raw() const { return format().empty(); }
  // The image as an operation finds it under its lock: what the store kept
  // from an earlier operation may be out of date.
  virtual void seen(const FileFacts& st) = 0;
  // The descriptor of a new image file that flush renamed over the image,
  // locked, for the drive to hold from then on; -1 when there is none.
  virtual int takeReplacement() { return -1; }
};

// A raw image of its medium and size.
std::unique_ptr<ImageStore> openRawStore(const ImageFile& file, DriveLog& log);

// An image in an archival format, or a floppy drive, through libdsk;
// nullptr when it cannot be had (the log has said why).
std::unique_ptr<ImageStore> openArchivalStore(const ImageFile& file, const ImageFormat& format, DriveLog& log);

// The blocks the archival image at path holds, by its sides, as libdsk's
// helper reads a private copy of it; -1 where it cannot tell.
int64_t archivalImageBlocks(const char* path, const ImageFormat& format);

// Makes a new image in the format at path, formatted as a blank diskette
// of the volume's blocks (160 or 320: one side or two, as many as the
// format holds); false, said on standard error, when it cannot be made.
bool createArchivalImage(const char* path, const ImageFormat& format, int64_t blocks);

// Locks a new image file, about to be renamed over the image, as a writer
// locks the image; it never waits, as no other run knows the file yet.
bool lockNewImage(int fd);

} // namespace eos
