// The media an image of drive 0 can be, and where each holds a sector. The
// block layer always addresses a sector by head, track and sector as on a
// 40-track diskette; the medium says which bytes of the image that is.
#pragma once

#include "imageformat.h"

#include <cstdint>
#include <optional>
#include <string>

namespace eos {

// A sector holds 512 bytes; an EOS block, two sectors.
constexpr int kSectorSize = 512;
constexpr int kBlockSize = 1024;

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
