#include "newvol.h"

#include "eosdir.h"
#include "driveimage.h"
#include "sector.h"
#include "tool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

namespace eos::newvol {

namespace {

constexpr const char* version = "v1.01";

void usage() {
  std::printf("NEWVOL %s - %s\n\n", version, kAttribution);
  std::printf("Usage: NEWVOL <volume name> <volume blocks> <directory blocks>\n");
  std::printf("\n");
}

EOS_FCB templateEntry(const char (&name)[kNameSize + 1], uint8_t status, uint32_t startBlock,
                      uint16_t blocksAllocated, uint16_t blocksUsed, uint16_t bytesInLastBlock) {
  EOS_FCB fcb;
  std::copy_n(name, kNameSize, fcb.fileName.begin());
  fcb.status = status;
  fcb.startBlock = startBlock;
  fcb.blocksAllocated = blocksAllocated;
  fcb.blocksUsed = blocksUsed;
  fcb.bytesInLastBlock = bytesInLastBlock;
  return fcb;
}

// A 160-block volume with a one-block directory: the volume entry, BOOT,
// DIRECTORY and the free-space entry. The rest of the table stays zero and is
// never looked at, since writing stops at the free-space entry.
Directory directoryTemplate() {
  Directory dir{};
  dir[0] = templateEntry("           \x03", 0x81, kDirChkStart, 160, 0, 0);
  dir[1] = templateEntry("BOOT\x03\x03\x03\x03\x03\x03\x03\x03", kSystem, 0, 1, 1, 1024);
  dir[2] = templateEntry("DIRECTORY\x03\x03\x03", kSystem, 1, 1, 1, 1024);
  dir[3] = templateEntry("BLOCKS LEFT\x03", kFreeSpace, 2, 158, 0, 0);
  return dir;
}

// The volume sizes of a disk image, smallest first: 160 and 320 blocks on
// 5.25-inch diskettes, 720 and 1440 on 3.5-inch ones.
constexpr int16_t kDiskSizes[] = {160, 320, 720, 1440};
constexpr int kFiveInchSizes = 2;

// A disk takes the sizes above, a data pack 256, an archival image the
// 5.25-inch diskettes of as many sides as its format holds. When EOS_MEDIUM
// is bad the medium is unknown: any of them passes, and the drive then says
// what is wrong.
bool fitsMedium(int16_t blocks, const ImageFacts& image) {
  const bool disk = std::find(std::begin(kDiskSizes), std::end(kDiskSizes), blocks) != std::end(kDiskSizes);
  const bool pack = blocks == kDataPackBlocks;
  if (!image.medium)
    return disk || pack;
  if (image.format)
    return blocks % kArchivalSideBlocks == 0 && blocks > 0 && blocks / kArchivalSideBlocks <= image.format->sides;
  return *image.medium == Medium::Disk ? disk : pack;
}

// Names the sizes the image takes. The 5.25-inch sizes are always named, as
// every diskette drive takes them; the 3.5-inch ones only where they fit the
// image (all of them when it is still to be made, or is a device), so that
// an image of 160 or 320 blocks gets the message it always had. An
// archival image takes 5.25-inch diskettes only.
void refuseSize(const ImageFacts& image) {
  if (image.medium == Medium::DataPack) {
    std::fputs("Valid volume size on a data pack is 256\n", stdout);
    return;
  }
  if (image.format && image.format->sides == 1) {
    std::printf("Valid volume size on %s is %d\n", image.format->name, kDiskSizes[0]);
    return;
  }
  int named = kFiveInchSizes;
  while (!image.format && named < static_cast<int>(std::size(kDiskSizes)) &&
         (image.blocks < 0 || kDiskSizes[named] <= image.blocks))
    ++named;
  std::printf("Valid volume sizes are");
  for (int i = 0; i < named; ++i)
    std::printf("%s %d", i == 0 ? "" : i + 1 == named ? " and" : ",", kDiskSizes[i]);
  std::printf("\n");
}

struct NewVol {
  Directory myDir = directoryTemplate();
  Block buffer{};
  int16_t volBlocks = 0;
  int16_t dirBlocks = 0;
  bool makeImage = false; // the image is missing and may be made: its medium is known

  int processArgs(int argc, char* argv[]) {
    if (argc != 4) {
      usage();
      return 0;
    }
    // At most 11 characters, as given; the template's spaces and final 0x03
    // stay after them.
    setName(myDir[0].fileName, argv[1], std::strlen(argv[1]));

    // The sizes choose what is written: a mistyped one is refused, not read
    // as its leading digits.
    volBlocks = isWholeNumber(argv[2]) ? parseNumber(argv[2]) : 0;
    const ImageFacts image = driveImageFacts();
    if (!fitsMedium(volBlocks, image)) {
      refuseSize(image);
      return 0;
    }
    // An existing image is never resized, so a volume larger than it would
    // list blocks it does not have.
    if (image.blocks >= 0 && volBlocks > image.blocks) {
      std::printf("Volume of %d blocks does not fit in the image of %lld blocks\n", volBlocks,
                  static_cast<long long>(image.blocks));
      return 0;
    }
    makeImage = image.medium.has_value() && !image.exists;
    myDir[0].blocksAllocated = static_cast<uint16_t>(volBlocks);
    myDir[0].blocksUsed = 0;

    if (!isWholeNumber(argv[3])) {
      std::printf("Can't have directory of %s blocks!\n", argv[3]);
      return 0;
    }
    dirBlocks = parseNumber(argv[3]);
    if (dirBlocks < 1 || dirBlocks > kMaxDirBlocks) {
      std::printf("Can't have directory of %d blocks!\n", dirBlocks);
      return 0;
    }
    myDir[0].status = static_cast<uint8_t>(kVolume | dirBlocks);
    myDir[2].blocksAllocated = static_cast<uint16_t>(dirBlocks);
    myDir[2].blocksUsed = static_cast<uint16_t>(dirBlocks);
    myDir[3].startBlock = static_cast<uint32_t>(dirBlocks + 1);
    myDir[3].blocksAllocated = static_cast<uint16_t>(volBlocks - 1 - dirBlocks);
    return 1;
  }
};

} // namespace

int main(int argc, char* argv[]) {
  setDriveAccess(DriveAccess::ReadWrite);
  NewVol newVol;
  if (!newVol.processArgs(argc, argv))
    return kExitUsage;
  // A blank image holds no directory to keep loadable; on any other the
  // old directory is not read, so the store takes every sector as changed.
  const Directory blank{};
  // A missing image is made as a blank diskette or data pack of the
  // volume's size; an existing one is never resized. When it cannot be
  // made, the drive reports that it is not ready.
  const bool made = newVol.makeImage && createDriveImage(newVol.volBlocks);
  return writeDirectory(newVol.myDir, newVol.buffer, made ? &blank : nullptr) ? kExitOk : kExitFailure;
}

const Tool tool{"NEWVOL", version, usage, main, kDriveEnvironment};

} // namespace eos::newvol
