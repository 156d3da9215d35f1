#include "squeeze.h"

#include "filestore.h"
#include "hostfile.h"
#include "readblk.h"
#include "sector.h"
#include "volcheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace eos::squeeze {

namespace {

constexpr const char* version = "1.00";

void usage() {
  std::printf("SQUEEZE %s - %s\n\n", version, kAttribution);
  std::printf("Usage: SQUEEZE [-t]\n\n");
  std::printf("Moves the files to lie end to end after the directory, drops the\n");
  std::printf("deleted entries and leaves every other block in one free run.\n");
  std::printf("-t option trims each file to the blocks it uses\n\n");
}

// The name as stored, for a line: its characters up to the 0x03, each one
// that cannot be shown as "?".
std::string shownName(const EOS_FCB& fcb) {
  std::string name(nameChars(fcb.fileName));
  for (char& c : name)
    if (c < 0x20 || c > 0x7E)
      c = '?';
  return name;
}

// The blocks of a file's new run: those it has, or those it uses where it
// uses more (a damaged entry, whose data FETCH reads all the same), or with
// trim only those it uses.
uint16_t runBlocks(const EOS_FCB& fcb, bool trim) {
  return trim ? fcb.blocksUsed : std::max(fcb.blocksAllocated, fcb.blocksUsed);
}

bool allZero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; });
}

// Whether EOS_DRIVE names a block device, which SQUEEZE does not replace;
// says so with the advice to copy it to an image.
bool refuseDevice(const char* path) {
  struct stat st {};
  if (path == nullptr || *path == '\0' || ::stat(path, &st) != 0 || !S_ISBLK(st.st_mode))
    return false;
  std::printf("%s is a device: SQUEEZE works on an image file; copy the device to one first "
              "(dd if=%s of=volume.dsk), then squeeze that\n",
              path, path);
  return true;
}

// A path as a POSIX shell takes it back, quoted where it holds anything
// but letters, digits and "/._-+,:=@%".
std::string shellWord(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:=@%") ==
                           std::string::npos)
    return word;
  std::string quoted = "'";
  for (char c : word)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// An archival image (ImageDisk, TeleDisk, ...) is laid out by libdsk, not
// by SQUEEZE: the commands that squeeze it through a raw copy beside it,
// with the geometry of its sides (dsktrans guesses one side otherwise),
// each ready to run as printed.
void adviseRawCopy(const DriveImage& image, bool trim) {
  const char* geometry = image.size > 163840 ? "ibm320" : "ibm160";
  const std::string archival = shellWord(image.path), raw = shellWord(image.path + ".dsk");
  std::printf("%s is no raw disk or data-pack image: SQUEEZE writes the new volume as one in its place. "
              "Convert it to a raw image, squeeze that, and convert it back:\n",
              image.path.c_str());
  std::printf("  dsktrans -itype %s -format %s %s %s -otype rawoo\n", image.format.c_str(), geometry,
              archival.c_str(), raw.c_str());
  std::printf("  EOS_DRIVE=%s SQUEEZE%s\n", raw.c_str(), trim ? " -t" : "");
  std::printf("  dsktrans -itype rawoo -format %s %s %s -otype %s\n", geometry, raw.c_str(), archival.c_str(),
              image.format.c_str());
}

// Replaces the image with the new bytes: a temporary image beside it,
// flushed, renamed over it, and the folder flushed, so that a stop at any
// moment leaves the old image or the new one; it keeps the image's
// permission bits.
bool replaceImage(const std::string& path, const std::vector<uint8_t>& bytes) {
  AtomicFile file;
  if (file.create(path.c_str()) && file.write(bytes.data(), bytes.size()) && file.commit())
    return true;
  const int why = errno;
  if (file.replaced()) {
    std::printf("Error flushing the folder of the new image: it is in place, but a power cut may undo it\n");
    hostFailure("cannot flush the folder of", path.c_str(), why);
  } else {
    std::printf("Error writing the new image: the image is as it was\n");
    hostFailure("cannot write", path.c_str(), why);
  }
  return false;
}

} // namespace

Outcome squeezeVolume(const Directory& myDir, int64_t imageBlocks, bool trim, Squeezed& out) {
  out = Squeezed{};
  const int dirBlocks = std::min(myDir[0].status & 0x7F, kMaxDirBlocks);
  const int hole = findFreeSpace(myDir, kFcbsPerBlock * dirBlocks);
  if (dirBlocks == 0 || hole < 0)
    return {Refusal::NoFreeSpace};
  const int64_t volume = myDir[0].blocksAllocated;
  const int64_t room = imageBlocks < 0 ? volume : std::min(volume, imageBlocks);

  // The fixed entries stay; the files follow them in their directory order.
  const int fixed = std::min(hole, 3);
  std::copy_n(myDir.begin(), fixed, out.dir.begin());
  int next = fixed;
  for (int i = 3; i < hole; ++i) {
    if (myDir[i].isDeleted()) {
      ++out.dropped;
      continue;
    }
    const EOS_FCB& fcb = myDir[i];
    out.files.push_back({next++, i, fcb.startBlock, 0, fcb.blocksAllocated, runBlocks(fcb, trim)});
  }
  const int newHole = next;

  // The runs follow one another from the block after the directory in the
  // same order, so that the last entry holds the last run, which ERASE can
  // then give to the free space when it deletes that file; the free space
  // begins after it. On a volume that only STOW and ERASE wrote this is the order the
  // runs had; a file rewritten through eosfs kept its entry but took a run
  // after the others, and comes back to its place.
  int64_t used = dirBlocks + 1;
  for (Placed& p : out.files) {
    p.newStart = static_cast<uint32_t>(used);
    used += p.newBlocks;
  }
  if (used > volume || used > room) {
    Outcome full{Refusal::NoRoom};
    full.need = used;
    return full;
  }

  for (const Placed& p : out.files) {
    EOS_FCB& fcb = out.dir[p.entry];
    fcb = myDir[p.oldEntry];
    fcb.startBlock = p.newStart;
    fcb.blocksAllocated = p.newBlocks;
  }
  EOS_FCB& free = out.dir[newHole];
  free = myDir[hole];
  free.startBlock = static_cast<uint32_t>(used);
  free.blocksAllocated = static_cast<uint16_t>(volume - used);
  out.freeBefore = myDir[hole].blocksAllocated;
  out.freeAfter = free.blocksAllocated;

  // The boot block as it is, the new directory, the files' blocks as the
  // block layer reads them from their old runs, and zeros after them.
  out.blocks.assign(static_cast<size_t>(room), Block{});
  if (uint16_t status = readBlock(0, out.blocks[0]))
    return {Refusal::ReadFailed, 0, status};
  for (int b = 1; b <= dirBlocks; ++b)
    encodeDirectoryBlock(out.dir, newHole, b, out.blocks[static_cast<size_t>(b)]);
  for (const Placed& p : out.files) {
    const EOS_FCB& old = myDir[p.oldEntry];
    for (uint32_t i = 0; i < p.newBlocks; ++i) {
      const int16_t from = fileBlock(old, i);
      if (uint16_t status = readBlock(from, out.blocks[p.newStart + i]))
        return {Refusal::ReadFailed, from, status};
    }
  }
  return {};
}

int prepare(const Directory& myDir, int64_t imageBlocks, bool trim, Squeezed& out) {
  const VolumeCheck before = checkVolume(myDir, imageBlocks);
  // A refusal gives the check's lines, then why.
  auto refuse = [&before](const VolumeCheck& check, const std::string& why) {
    for (const Finding& finding : (before.sound() ? check : before).findings)
      std::printf("%s\n", finding.text.c_str());
    std::printf("%s\n", why.c_str());
    return 0;
  };
  if (before.unsafe())
    return refuse(before, "Not squeezed: moving files whose runs overlap or lie outside the volume could destroy data");
  const Outcome outcome = squeezeVolume(myDir, imageBlocks, trim, out);
  switch (outcome.refusal) {
  case Refusal::None:
    break;
  case Refusal::ReadFailed:
    return refuse(before, "Error reading block: " + std::to_string(outcome.block) +
                              ", errcode=" + std::to_string(outcome.status));
  case Refusal::NoRoom:
    return refuse(before, "Not squeezed: the boot block, directory and files need " + std::to_string(outcome.need) +
                              " blocks, more than the volume's " + std::to_string(myDir[0].blocksAllocated) +
                              (imageBlocks >= 0 && imageBlocks < myDir[0].blocksAllocated ? " or the image's" : ""));
  case Refusal::NoFreeSpace:
    return refuse(before, "Not squeezed: the directory has no free-space entry");
  }
  // The squeeze sets right the free space, deleted entries and a file that
  // uses more blocks than it has; what else the check finds would stay.
  const VolumeCheck after = checkVolume(out.dir, imageBlocks);
  if (!after.sound())
    return refuse(after, "Not squeezed: SQUEEZE sets right only the free space, deleted entries and files that use "
                         "more blocks than they have; CHKVOL tells what helps with the rest");
  return 1;
}

bool placeBlocks(const std::vector<Block>& blocks, Medium medium, std::vector<uint8_t>& image) {
  const auto size = static_cast<int64_t>(image.size());
  for (size_t n = 0; n < blocks.size(); ++n) {
    const BlockPlace place = blockPlace(static_cast<int16_t>(n));
    const std::optional<int64_t> first = sectorOffset(medium, place.head, place.track, place.firstSector, size);
    const std::optional<int64_t> second = sectorOffset(medium, place.head, place.track, place.secondSector, size);
    if (!first || !second) {
      if (!allZero(blocks[n]))
        return false;
      continue;
    }
    std::copy_n(blocks[n].begin(), kSectorSize, image.begin() + *first);
    std::copy_n(blocks[n].begin() + kSectorSize, kSectorSize, image.begin() + *second);
  }
  return true;
}

void report(const Squeezed& done) {
  for (const Placed& p : done.files) {
    const std::string name = shownName(done.dir[p.entry]);
    const char* shown = name.c_str();
    const auto from = static_cast<unsigned long>(p.oldStart), to = static_cast<unsigned long>(p.newStart);
    const unsigned had = p.oldBlocks, has = p.newBlocks;
    const char* plural = has == 1 ? "" : "s";
    // A file of no blocks has none to move: only its start block changes.
    if (has == 0 && had == 0)
      continue;
    if (p.newStart != p.oldStart && has == had)
      std::printf("Moved %-11s from block %lu to block %lu, %u block%s\n", shown, from, to, has, plural);
    else if (p.newStart != p.oldStart)
      std::printf("Moved %-11s from block %lu to block %lu, %u block%s (had %u)\n", shown, from, to, has, plural, had);
    else if (has < had)
      std::printf("Trimmed %-11s at block %lu to %u block%s (had %u)\n", shown, to, has, plural, had);
    else if (has > had)
      std::printf("Extended %-11s at block %lu to the %u block%s it uses (had %u)\n", shown, to, has, plural, had);
  }
  if (done.dropped > 0)
    std::printf("Deleted entries dropped: %d\n", done.dropped);
  std::printf("Blocks Free before: %u\n", static_cast<unsigned>(done.freeBefore));
  std::printf("Blocks Free after : %u\n", static_cast<unsigned>(done.freeAfter));
}

int main(int argc, char* argv[]) {
  setDriveAccess(DriveAccess::ReadWrite);
  if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "-t") != 0 && std::strcmp(argv[1], "-T") != 0)) {
    usage();
    return kExitUsage;
  }
  const bool trim = argc == 2;
  if (refuseDevice(std::getenv("EOS_DRIVE")))
    return kExitFailure;

  // The drive holds the image's lock, exclusive, from the first block read
  // to the end of the run.
  Directory myDir{};
  Block buffer{};
  if (!readDirectory(myDir, buffer, DirReport::Detailed))
    return kExitFailure;
  const std::optional<DriveImage> image = driveImage();
  if (!image)
    return kExitFailure; // the drive has said why
  if (!image->raw()) {
    adviseRawCopy(*image, trim);
    return kExitFailure;
  }
  std::vector<uint8_t> bytes;
  if (!readDriveFile(bytes)) {
    hostFailure("cannot read", image->path.c_str(), errno);
    return kExitFailure;
  }
  const auto size = static_cast<int64_t>(bytes.size());
  const Medium medium = imageMedium(image->path.c_str(), size).value_or(Medium::Disk);
  Squeezed squeezed;
  if (!prepare(myDir, imageBlocks(medium, size), trim, squeezed))
    return kExitFailure;

  // Bytes past the volume keep what they held.
  std::vector<uint8_t> squeezedImage = bytes;
  if (!placeBlocks(squeezed.blocks, medium, squeezedImage)) {
    std::printf("Not squeezed: the new volume does not fit in the image\n");
    return kExitFailure;
  }
  // An image already squeezed is left as it is.
  if (squeezedImage != bytes && !replaceImage(image->path, squeezedImage))
    return kExitFailure;
  report(squeezed);
  return kExitOk;
}

const Tool tool{"SQUEEZE", version, usage, main, kDriveEnvironment};

} // namespace eos::squeeze
