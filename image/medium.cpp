#include "medium.h"

#include "imageformat.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace eos {

namespace {

constexpr int kTracksPerHead = 40;
constexpr int kSectorsPerGroup = 8; // one track: four blocks

// What EOS_MEDIUM says: nullptr when it is unset or empty.
const char* setting() {
  const char* value = std::getenv("EOS_MEDIUM");
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The sizes of disk images, in blocks: 5.25-inch diskettes of one and two
// sides, then 3.5-inch ones.
constexpr int64_t kDiskBlocks[] = {160, 320, 720, 1440};

bool isDiskSize(int64_t imageSize) {
  for (int64_t blocks : kDiskBlocks)
    if (imageSize == blocks * 1024)
      return true;
  return false;
}

bool namedAsDataPack(const char* path) {
  const size_t len = std::strlen(path);
  return len >= 4 && ::strcasecmp(path + len - 4, ".ddp") == 0;
}

} // namespace

std::optional<int64_t> sectorOffset(Medium medium, int head, int track, int sector, int64_t imageSize) {
  if (head < 0 || head > 1 || track < 0 || sector < 1 || sector > kSectorsPerGroup)
    return std::nullopt;
  // Head 1's tracks follow head 0's, so a track past 39 on head 1 (a block
  // past 319) lies beyond a double-sided diskette, inside a larger image.
  const int64_t group = int64_t{head} * kTracksPerHead + track;
  int64_t index = 0; // of the sector in the image, in 512-byte steps
  if (medium == Medium::Disk) {
    index = group * kSectorsPerGroup + (sector - 1);
  } else {
    // Undo the interleave: sectors 1, 3, 5, 7 hold the first halves of the
    // group's four blocks, sectors 6, 8, 2, 4 their second halves.
    const bool second = sector % 2 == 0;
    const int place = second ? ((sector + 2) % 8) / 2 : (sector - 1) / 2;
    index = (group * 4 + place) * 2 + (second ? 1 : 0);
  }
  const int64_t offset = index * kSectorSize;
  if (offset + kSectorSize > imageSize)
    return std::nullopt;
  return offset;
}

bool mediumSettingValid() {
  const char* value = setting();
  return value == nullptr || std::strcmp(value, "disk") == 0 || std::strcmp(value, "datapack") == 0;
}

std::optional<Medium> imageMedium(const char* path, std::optional<int64_t> imageSize) {
  if (!mediumSettingValid())
    return std::nullopt;
  if (const char* value = setting())
    return std::strcmp(value, "disk") == 0 ? Medium::Disk : Medium::DataPack;
  if (namedAsDataPack(path) || imageSize == kDataPackSize)
    return Medium::DataPack;
  return Medium::Disk;
}

SizeFit sizeFit(const char* path, int64_t imageSize) {
  const std::optional<Medium> medium = imageMedium(path, imageSize);
  if (!medium || setting() != nullptr)
    return SizeFit::Fits;
  if (*medium == Medium::Disk ? isDiskSize(imageSize) : imageSize == kDataPackSize)
    return SizeFit::Fits;
  // Only the name makes a data pack of a file that is not a data pack's size.
  return isDiskSize(imageSize) ? SizeFit::OtherMedium : SizeFit::NoMedium;
}

std::string misfitHint(const char* path, int64_t imageSize, MisfitUse use) {
  const SizeFit fit = sizeFit(path, imageSize);
  const std::string image = path, bytes = std::to_string(imageSize);
  if (fit == SizeFit::OtherMedium) {
    const std::string fact = image + " is named as a data pack (.ddp) but is " + bytes + " bytes, the size of a " +
                             std::to_string(imageSize / 1024) + "-block disk image";
    switch (use) {
    case MisfitUse::Write:
      return fact + "; rename it to end in .dsk, or set EOS_MEDIUM to disk or datapack, to write to it";
    case MisfitUse::Read:
      return fact + "; reading it as a data pack; rename it to end in .dsk, or set EOS_MEDIUM to disk, to read it "
                    "as a disk image";
    case MisfitUse::Mount:
      return fact + "; mounting it read-only (rename it to end in .dsk, or set EOS_MEDIUM to disk or datapack, to "
                    "write to it)";
    }
  }
  if (fit == SizeFit::NoMedium) {
    const std::string fact = image + " is " + bytes +
                             " bytes, not the size of an EOS disk image (163,840, 327,680, 737,280 or 1,474,560 "
                             "bytes) or data pack (262,144 bytes)";
    switch (use) {
    case MisfitUse::Write:
      return fact + "; set EOS_MEDIUM to disk or datapack to write to it all the same";
    case MisfitUse::Read:
      return namedAsDataPack(path)
                 ? fact + "; reading it as a data pack, as its name ends in .ddp; set EOS_MEDIUM to disk to read it "
                          "as a disk image"
                 : fact + "; reading it as a disk image, as its name does not end in .ddp; set EOS_MEDIUM to "
                          "datapack to read it as a data pack";
    case MisfitUse::Mount:
      return fact + "; mounting it read-only (set EOS_MEDIUM to disk or datapack to write to it)";
    }
  }
  return "";
}

} // namespace eos
