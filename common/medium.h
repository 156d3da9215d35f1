// The media an image of drive 0 can be, and where each holds a sector. The
// block layer always addresses a sector by head, track and sector as on a
// 40-track diskette; the medium says which bytes of the image that is.
#pragma once

#include "imageformat.h"

#include <cstdint>
#include <optional>
#include <string>

namespace eos {

enum class Medium {
  // A diskette image: eight sectors a track, head 0's tracks first, each group
  // of eight sectors holding four blocks interleaved. Any capacity: 160, 320,
  // 720 or 1440 blocks.
  Disk,
  // A data-pack (tape) image: 256 blocks in plain order, block n at n x 1024.
  DataPack,
};

constexpr int64_t kDataPackBlocks = 256;
constexpr int64_t kDataPackSize = kDataPackBlocks * 1024;

// Byte offset of the 512-byte sector at head, track, sector (1 to 8) in an
// image of the medium that is imageSize bytes long. Empty when the address
// is no sector (head outside 0-1, track below 0, sector outside 1-8) or the
// sector lies, even partly, beyond the end of the image.
std::optional<int64_t> sectorOffset(Medium medium, int head, int track, int sector, int64_t imageSize);

// False when EOS_MEDIUM holds anything but "disk" or "datapack" (unset or
// empty is fine): the drive is then not ready.
bool mediumSettingValid();

// The medium of the image at path, imageSize bytes long (nullopt: no such
// file yet): EOS_MEDIUM when it is set and not empty; otherwise a data pack
// when the name ends in ".ddp" in any case or the image is exactly 262,144
// bytes, else a disk. Empty when EOS_MEDIUM holds anything but "disk" or
// "datapack".
std::optional<Medium> imageMedium(const char* path, std::optional<int64_t> imageSize);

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

// How the size of an existing image file fits the medium imageMedium
// chooses for it (a device is taken at any size, and not asked). Where
// EOS_MEDIUM chose the medium, or holds a value that leaves the drive not
// ready, any size fits: the user has said what the image is. An archival
// image (imageformat.h) holds a diskette whatever the size of its file and
// is not asked either: its callers know it for one, and the drive must not
// open the image a second time while it holds the lock, as closing that
// would let a classic record lock go.
enum class SizeFit {
  Fits,
  OtherMedium, // named as a data pack (.ddp), but of a disk image's size
  NoMedium,    // of no size of a disk image or data pack
};
SizeFit sizeFit(const char* path, int64_t imageSize);

// What a program does with an image whose size does not fit: a writer
// refuses it, a reader reads it as the medium chosen, a mount mounts it
// read-only.
enum class MisfitUse { Write, Read, Mount };

// The hint for such an image, without the program's name: the image, its
// size, the medium taken, and how to choose another or write all the same.
std::string misfitHint(const char* path, int64_t imageSize, MisfitUse use);

} // namespace eos
