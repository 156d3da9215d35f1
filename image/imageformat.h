// The archival image formats and drives that drive 0 reaches through libdsk:
// known by the signature a file begins with, then (for a format without one,
// or a new image) by its name. Raw images (.dsk, .ddp) are none of them.
#pragma once

#include "imagefile.h"

#include <cstdint>
#include <optional>

namespace eos {

struct ImageFormat {
  const char* driver; // libdsk's name for it
  const char* name;   // as users know it, with its article: "an ImageDisk image"
  // The sides of a 5.25-inch diskette a new image of it can hold: libdsk
  // reads only one side's worth of a CFI image.
  int sides = 2;
};

// The blocks of the diskettes such an image holds: 160 a side.
constexpr int64_t kArchivalSideBlocks = 160;

// The format of the file open on fd at path (st what it is), or nullopt for
// a raw image: a floppy drive's device, a file that begins with a format's
// signature, then a file named as a format that has none.
std::optional<ImageFormat> archivalFormat(int fd, const char* path, const FileFacts& st);

// The same for the file path names now; nullopt for no such file too.
std::optional<ImageFormat> archivalFormat(const char* path);

// The format a new image of this name is made in: by the name's ending.
std::optional<ImageFormat> archivalFormatByName(const char* path);

} // namespace eos
