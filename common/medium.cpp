#include "medium.h"

#include "sector.h"

#include <cstdlib>
#include <cstring>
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

bool isMediumSize(int64_t imageSize) {
  for (int64_t blocks : {160, 320, 720, 1440, static_cast<int>(kDataPackBlocks)})
    if (imageSize == blocks * 1024)
      return true;
  return false;
}

bool mediumSet() { return setting() != nullptr; }

bool mediumSettingValid() {
  const char* value = setting();
  return value == nullptr || std::strcmp(value, "disk") == 0 || std::strcmp(value, "datapack") == 0;
}

std::optional<Medium> imageMedium(const char* path, std::optional<int64_t> imageSize) {
  if (!mediumSettingValid())
    return std::nullopt;
  if (const char* value = setting())
    return std::strcmp(value, "disk") == 0 ? Medium::Disk : Medium::DataPack;
  const size_t len = std::strlen(path);
  if (len >= 4 && ::strcasecmp(path + len - 4, ".ddp") == 0)
    return Medium::DataPack;
  if (imageSize == kDataPackSize)
    return Medium::DataPack;
  return Medium::Disk;
}

} // namespace eos
