// What drive 0's image, as EOS_DRIVE names it, is before it is opened, and
// a missing one made: the facts that the programs' arguments and NEWVOL's
// sizes are checked against.
#pragma once

#include "imageformat.h"
#include "medium.h"

#include <cstdint>
#include <optional>

namespace eos {

// What the name and size of the file EOS_DRIVE names tell before it is
// opened: whether it exists, its medium, from EOS_MEDIUM or the name and
// size (a missing file by its name alone; empty for a bad EOS_MEDIUM), the
// whole blocks of a regular file (-1 when there is none yet or it is a
// device), and the archival format it is in (by its signature, or a
// missing file by its name).
struct ImageFacts {
  bool exists = false;
  std::optional<Medium> medium;
  int64_t blocks = -1;
  std::optional<ImageFormat> format;
};
ImageFacts driveImageFacts();

// Makes the missing image EOS_DRIVE names, a blank diskette or data pack of
// the volume's blocks: in the archival format its name ends in (ImageDisk
// .imd, TeleDisk .td0, CopyQM .cqm, CFI .cfi), formatted through libdsk;
// otherwise all zero bytes. False when it cannot be made.
bool createDriveImage(int64_t blocks);

// The last block the raw block tools take: 319, the last of a 320-block
// diskette, or the last block of a larger disk image (720 or 1440 blocks,
// 3.5-inch disks), so that every block of such a volume can be reached.
int16_t lastRawBlock();

} // namespace eos
