// The archival image formats and drives that drive 0 reaches through libdsk:
// known by the signature a file begins with, then (for a format without one,
// or a new image) by its name. Raw images (.dsk, .ddp) are none of them.
#pragma once

#include "imagefile.h"

#include <optional>

namespace eos {

struct ImageFormat {
  const char* driver; // libdsk's name for it
  const char* name;   // as users know it, with its article: "an ImageDisk image"
};

// The format of the file open on fd at path (st what it is), or nullopt for
// a raw image: a floppy drive's device, a file that begins with a format's
// signature, then a file named as a format that has none.
std::optional<ImageFormat> archivalFormat(int fd, const char* path, const FileFacts& st);

// The same for the file path names now; nullopt for no such file too.
std::optional<ImageFormat> archivalFormat(const char* path);

// The format a new image of this name is made in: by the name's ending.
std::optional<ImageFormat> archivalFormatByName(const char* path);

} // namespace eos
