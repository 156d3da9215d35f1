/*
 * Tests a loaded directory table against itself, the volume size its first entry gives and the
 * block count of the image, and turns each disagreement into a line of text with a hint on what to
 * do. checkVolume runs one Checker over the table: it finds the free-space entry, looks at the
 * fixed entries, then at the files in directory order, and last at the free space. The file checks
 * gather block runs in shared state, and the free-space check derives its expected start from
 * them, so it has to come last. When that leaves one sound answer, the result carries the start
 * and count that repairFreeSpace later copies into the table. The image size comes from
 * driveImageBlocks or imageBlocks, and -1 turns the image tests off.
 */
#include "volcheck.h"

#include "sector.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace eos {

namespace {

// What helps with a finding that CHKVOL -r leaves.
constexpr const char* kRescueRun = "FETCH copies off what can be read of it; ERASE then removes it";
constexpr const char* kRescueBoth = "FETCH copies the files off; ERASE then removes the damaged one";
constexpr const char* kRescueData = "FETCH copies off what it holds; ERASE it and STOW the copy back";
constexpr const char* kRescueName = "FETCH '*' copies it off under a name of its own";
constexpr const char* kRescueTwin = "FETCH and ERASE take the first of the two: FETCH it, ERASE it, then the other";
constexpr const char* kRescueImage = "FETCH copies off what the image holds; a new copy of the disk may hold the rest";
constexpr const char* kRescueFixed = "FETCH '*' copies the files off; NEWVOL then writes a fresh directory";
constexpr const char* kRescueDeleted = "SQUEEZE drops deleted entries";
constexpr const char* kRescueFree = "a file's run is in doubt; FETCH '*' copies the files off";

// A verb after blockRange(first, last): "lies" after one block, "lie" after more.
std::string agree(uint64_t first, uint64_t last, const char* one, const char* many) {
  return first == last ? one : many;
}

// A run of blocks [start, end) some entry holds.
struct Run {
  int entry;
  // Half-open: 400 blocks from block 990 are held as 990 and 1390, and the last block is end - 1.
  // The 64 bits keep a 32-bit start plus a 16-bit count from wrapping.
  uint64_t start, end;
  // A deleted run is passed over in the overlap test but still pushes up the block where the free
  // space should start.
  bool deleted;
};

std::string hex(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v);
  return text;
}

// The state of one pass. Findings, counts and runs pile up in the members, so a second run() on
// the same object would report everything twice. The directory is held by reference and must
// outlive the object.
class Checker {
public:
  Checker(const Directory& dir, int64_t imageBlocks) : dir_(dir), imageBlocks_(imageBlocks) {}

  VolumeCheck run() {
    // The low seven bits of the volume entry's status are the directory's length in blocks; the
    // eighth is the volume bit. Status 0x84 gives 4 blocks, so dataStart_ becomes 5: block 0 for
    // the boot block, 1 to 4 for the directory.
    const int dirBlocks = dir_[0].status & 0x7F;
    volBlocks_ = dir_[0].blocksAllocated;
    dataStart_ = static_cast<uint64_t>(dirBlocks) + 1;
    // The cap bounds the entries looked at, while dataStart_ keeps the length the volume entry
    // states.
    const int entries = std::min(dirBlocks, kMaxDirBlocks) * kFcbsPerBlock;
    hole_ = findFreeSpace(dir_, entries);
    result_.freeEntry = hole_;
    if (hole_ < 0) {
      // readDirectory loads no such directory; a caller's own table may be one.
      add(-1, "the directory has no free-space entry", false, kRescueFixed);
      return result_;
    }
    // Kept apart from hole_, which moves on below: a free-space mark in entries 0 to 2 also skips
    // that entry's own check and rules out a repair.
    earlyHole_ = hole_ < 3 ? hole_ : -1;
    checkVolumeEntry(dirBlocks);
    if (earlyHole_ >= 0) {
      // The volume entry, BOOT or DIRECTORY reads as the free-space entry:
      // STOW and ERASE take the directory to end there, CATALOG and FETCH
      // look on for one from BOOT and from the first file. The check goes
      // on with the files they list.
      const char* where[] = {"the volume entry", "BOOT", "DIRECTORY"};
      add(hole_,
          "status 0x01 marks the free-space entry, where " + std::string(where[hole_]) +
              " belongs: STOW and ERASE take the directory to end there",
          false, kRescueFixed);
      hole_ = -1;
      for (int i = 3; i < entries && hole_ < 0; ++i)
        if (dir_[i].isFreeSpace())
          hole_ = i;
      result_.freeEntry = hole_;
      // Without a later free-space entry there is no end to the file list, so files and runs go
      // unchecked, the counts stay 0 and freeEntry is -1.
      if (hole_ < 0)
        return result_;
    }
    const EOS_FCB& free = dir_[hole_];
    // Both figures are what the entry states, even where checkFreeSpace then finds them to be
    // wrong.
    result_.blocksUsed = free.startBlock;
    result_.blocksFree = free.blocksAllocated;
    if (earlyHole_ != 1)
      checkBoot();
    if (earlyHole_ != 2)
      checkDirectoryEntry(dirBlocks);
    // Ascending order matters: each file is compared with the entries before it, so an overlapping
    // pair is reported once, at the later entry.
    for (int i = 3; i < hole_; ++i)
      checkFile(i);
    checkFreeSpace();
    return result_;
  }

private:
  // An entry of -1 is labelled as the directory itself. The repairable flag is provisional:
  // checkFreeSpace takes it back, and puts in another hint, when the free space has no single
  // sound answer.
  void add(int entry, const std::string& what, bool unsafe, const char* help = "", bool repairable = false) {
    const std::string label = entry < 0 ? "directory" : entryLabel(dir_, entry);
    result_.findings.push_back({entry, label + ": " + what, unsafe, help, repairable});
  }

  void checkVolumeEntry(int dirBlocks) {
    const EOS_FCB& vol = dir_[0];
    if (earlyHole_ != 0 && (vol.status & kVolume) == 0)
      add(0, "status " + hex(vol.status) + " lacks the volume bit 0x80", false, kRescueFixed);
    if (volBlocks_ < dataStart_)
      add(0,
          "a volume of " + counted(static_cast<int64_t>(volBlocks_), "block", "blocks") +
              " cannot hold the boot block and " + counted(dirBlocks, "directory block", "directory blocks"),
          false, kRescueFixed);
    if (imageBlocks_ >= 0 && volBlocks_ > static_cast<uint64_t>(imageBlocks_)) {
      // Remembered because the free space is counted up to the volume's end, and that end is now
      // in doubt. A volume of 160 blocks on an image of 100 gives "only blocks 0 to 99".
      volumeTooBig_ = true;
      add(0,
          "the volume has " + counted(static_cast<int64_t>(volBlocks_), "block", "blocks") + ", but the image holds " +
              (imageBlocks_ == 0 ? "no whole block" : "only " + blockRange(0, static_cast<uint64_t>(imageBlocks_) - 1)),
          false, kRescueImage);
    }
  }

  // A fixed entry: its name, the system bit, not deleted, its run.
  void checkFixed(int n, const char* name, uint64_t start, uint64_t count, const std::string& what) {
    const EOS_FCB& fcb = dir_[n];
    const std::string_view chars = nameChars(fcb.fileName);
    const bool ended = chars.size() < kNameSize;
    if (chars != name || !ended)
      add(n, std::string("named where ") + name + " belongs", false, kRescueFixed);
    if (fcb.isDeleted())
      add(n, "marked deleted (status " + hex(fcb.status) + ")", false, kRescueFixed);
    else if ((fcb.status & kSystem) == 0)
      add(n, "status " + hex(fcb.status) + " lacks the system bit 0x08, which keeps ERASE from deleting it", false,
          kRescueFixed);
    if (fcb.startBlock != start || fcb.blocksAllocated != count)
      add(n, runText(fcb) + ", where " + what + " is " + blockRange(start, start + count - 1), false, kRescueFixed);
  }
  void checkBoot() { checkFixed(1, "BOOT", 0, 1, "the boot block"); }
  void checkDirectoryEntry(int dirBlocks) {
    checkFixed(2, "DIRECTORY", 1, static_cast<uint64_t>(dirBlocks), "the directory the volume entry gives");
  }
  static std::string runText(const EOS_FCB& fcb) {
    // An empty run has no last block: the sum below would name the block before its start, or wrap
    // around at start 0.
    if (fcb.blocksAllocated == 0)
      return "no blocks from block " + std::to_string(fcb.startBlock);
    return blockRange(fcb.startBlock, uint64_t{fcb.startBlock} + fcb.blocksAllocated - 1);
  }
  std::string theVolume() const {
    return volBlocks_ == 0 ? "the volume, which has no blocks"
                           : "the volume, which ends at block " + std::to_string(volBlocks_ - 1);
  }
  std::string runOf(const Run& r) const {
    return (r.deleted ? "deleted " : "") + entryLabel(dir_, r.entry) + " (" + blockRange(r.start, r.end - 1) + ")";
  }

  // Looks at one entry between DIRECTORY and the free space. For a deleted entry only its run
  // matters. A listed file's run is held against the directory, the volume or image and the
  // earlier runs, and these findings are the unsafe ones; faults in its used blocks, last block or
  // name are reported as not unsafe.
  void checkFile(int i) {
    const EOS_FCB& fcb = dir_[i];
    const uint64_t start = fcb.startBlock;
    const uint64_t end = start + fcb.blocksAllocated;
    if (fcb.isDeleted()) {
      ++result_.deleted;
      if (fcb.blocksAllocated == 0)
        return;
      // Recorded even if it leaves the volume; checkFreeSpace passes over such runs by their end.
      runs_.push_back({i, start, end, true});
      if (end > volBlocks_)
        add(i,
            "deleted, " + blockRange(start, end - 1) + agree(start, end - 1, " leaves", " leave") + " " + theVolume() +
                "; STOW would write there if it reused the entry",
            false, kRescueDeleted);
      return;
    }
    ++result_.files;
    // A file of no blocks can overlap nothing, and end - 1 would lie before its start, so it stays
    // out of runs_.
    if (fcb.blocksAllocated > 0) {
      const std::string run = blockRange(start, end - 1);
      // With the directory ending at block 4 (dataStart_ 5), blocks 3 to 4 "lie in" it and blocks
      // 3 to 9 "take in" it. A run from block 0 names the boot block as well, and block 0 alone
      // "is" the boot block.
      if (start < dataStart_) {
        // Wholly in them, or from them on.
        const std::string verb = end <= dataStart_ ? agree(start, end - 1, " lies in ", " lie in ")
                                                   : agree(start, end - 1, " takes in ", " take in ");
        const std::string what =
            start > 0 ? "the directory, which ends at block " + std::to_string(dataStart_ - 1)
            : end > 1 ? "the boot block and the directory, which end at block " + std::to_string(dataStart_ - 1)
                      : std::string("the boot block");
        add(i, run + (end == 1 ? " is " : verb) + what, true, kRescueRun);
      }
      // A run that leaves the volume gets that line alone; the image is tested only for runs that
      // stay inside the volume.
      if (end > volBlocks_) {
        add(i, run + agree(start, end - 1, " leaves ", " leave ") + theVolume(), true, kRescueRun);
      } else if (imageBlocks_ >= 0 && end > static_cast<uint64_t>(imageBlocks_)) {
        add(i,
            run + agree(start, end - 1, " goes", " go") + " past the image, whose last whole block is " +
                std::to_string(imageBlocks_ - 1),
            true, kRescueRun);
      }
      for (const Run& other : runs_) {
        // Ends are exclusive, so runs that merely touch do not overlap. Blocks 10 to 19 and 15 to
        // 24 are held as 10, 20 and 15, 25, and the shared part comes out as blocks 15 to 19.
        if (other.deleted || other.end <= start || end <= other.start)
          continue;
        const uint64_t from = std::max(start, other.start), to = std::min(end, other.end);
        add(i, run + agree(start, end - 1, " overlaps ", " overlap ") + runOf(other) + " in " + blockRange(from, to - 1),
            true, kRescueBoth);
      }
      // Added after the loop, so that the file is not compared with itself, and added even when
      // its run had findings.
      runs_.push_back({i, start, end, false});
    }
    // The run tests above go by the allocated blocks, so used blocks beyond them are not tested
    // for overlap. A file at block 20 with 4 allocated and 6 used is shown as using blocks 20 to
    // 25.
    if (fcb.blocksUsed > fcb.blocksAllocated) {
      const std::string used = fcb.blocksUsed == 0 ? "" : " (" + blockRange(start, start + fcb.blocksUsed - 1) + ")";
      add(i,
          std::to_string(fcb.blocksUsed) + " blocks used" + used + ", more than the " +
              std::to_string(fcb.blocksAllocated) + " allocated",
          false, kRescueData);
    }
    // A file that uses no blocks has no last block, so its byte count is not judged.
    if (fcb.blocksUsed > 0 && (fcb.bytesInLastBlock < 1 || fcb.bytesInLastBlock > kBlockSize))
      add(i,
          std::to_string(fcb.bytesInLastBlock) + " bytes in its last block, block " +
              std::to_string(start + fcb.blocksUsed - 1) + ", where 1 to 1024 can be",
          false, kRescueData);
    const std::string_view chars = nameChars(fcb.fileName);
    if (chars.size() == kNameSize) {
      add(i, "the name has no 0x03 to end it", false, kRescueName);
    } else if (chars.empty()) {
      add(i, "the name is empty", false, kRescueName);
    } else {
      // Starts after the fixed entries and skips deleted ones, whose names a listed file may
      // repeat. It stops at the first match: of three files with one name, the second and the
      // third each get a line that names the first.
      for (int j = 3; j < i; ++j) {
        if (!dir_[j].isDeleted() && compareName(fcb.fileName, dir_[j].fileName)) {
          add(i, "the same name as " + entryLabel(dir_, j), false, kRescueTwin);
          break;
        }
      }
    }
  }

  // Works out where the free space should start, compares the stated start and count with that and
  // with the volume's end, and then decides whether the entry can be repaired. Start and count are
  // judged separately, so one entry may get two lines.
  void checkFreeSpace() {
    const EOS_FCB& free = dir_[hole_];
    // The first block after every run in the volume, and no earlier than
    // the files' first. A run that leaves the volume has a line of its own.
    uint64_t sound = dataStart_;
    // Deleted runs count here too: with the directory ending at block 4, a file in blocks 5 to 14
    // and a deleted run in 15 to 19, the free space should start at block 20.
    for (const Run& r : runs_)
      if (r.end <= volBlocks_)
        sound = std::max(sound, r.end);
    const uint64_t start = free.startBlock;
    const uint64_t count = free.blocksAllocated;
    bool wrong = false;
    if (start < sound) {
      wrong = true;
      std::string where;
      if (start < dataStart_) {
        where = start == 0 ? "the boot block" : "the directory (" + blockRange(1, dataStart_ - 1) + ")";
      } else {
        // The first listed file it takes in, else the first deleted run.
        const Run* hit = nullptr;
        // This finds at least one run: start is past the directory but below sound, so sound came
        // from a run inside the volume that ends after start. That is why hit can be dereferenced
        // below. A listed file wins over a deleted run, then the lower start wins.
        for (const Run& r : runs_)
          if (r.end > start && r.end <= volBlocks_ &&
              (hit == nullptr || (hit->deleted && !r.deleted) || (hit->deleted == r.deleted && r.start < hit->start)))
            hit = &r;
        where = runOf(*hit);
      }
      add(hole_,
          "the free space from block " + std::to_string(start) + " takes in " + where + "; the " +
              (sound == dataStart_ ? "directory ends" : "runs end") + " at block " + std::to_string(sound - 1) +
              ", so it should start at block " + std::to_string(sound),
          false, kRescueFree, true);
    } else if (start > sound) {
      wrong = true;
      add(hole_,
          "the free space starts at block " + std::to_string(start) + ", but the " +
              (sound == dataStart_ ? "directory ends" : "runs end") + " at block " + std::to_string(sound - 1) + ": " +
              blockRange(sound, start - 1) + agree(sound, start - 1, " belongs", " belong") + " to no entry",
          false, kRescueFree, true);
    }
    // On a full volume the free space starts exactly at the volume's end with a count of 0, which
    // is sound: start 160 and count 0 for 160 blocks. This case also keeps the range below from
    // running backwards.
    if (start >= volBlocks_) {
      if (count != 0 || start > volBlocks_) {
        wrong = true;
        add(hole_,
            "the free space has " + counted(count, "block", "blocks") + " from block " + std::to_string(start) +
                ", but " +
                (volBlocks_ == 0 ? std::string("the volume has no blocks")
                                 : "the volume ends at block " + std::to_string(volBlocks_ - 1)),
            false, kRescueFree, true);
      }
    } else if (start + count != volBlocks_) {
      wrong = true;
      add(hole_,
          "the free space has " + counted(count, "block", "blocks") + " from block " + std::to_string(start) +
              ", but " + blockRange(start, volBlocks_ - 1) + agree(start, volBlocks_ - 1, " is ", " are ") +
              std::to_string(volBlocks_ - start),
          false, kRescueFree, true);
    }
    if (!wrong)
      return;
    // One sound answer: the listed runs can be trusted (none overlaps
    // another or the boot block or directory, none leaves the volume or the
    // image: where one does, its blocks may be another's, and the free space
    // set after the runs could give away a file's real blocks), and the
    // volume's size is not in doubt.
    const bool runsTrusted = !result_.unsafe();
    // The first test matters where the directory alone is longer than the volume: the subtraction
    // below would wrap.
    if (sound <= volBlocks_ && runsTrusted && !volumeTooBig_ && earlyHole_ < 0) {
      result_.freeSpaceRepair = true;
      result_.soundStart = static_cast<uint32_t>(sound);
      // Fits 16 bits, since it is at most the volume entry's own block count. A volume of 160
      // blocks with a sound start of 20 gets 140.
      result_.soundCount = static_cast<uint16_t>(volBlocks_ - sound);
      return;
    }
    const std::string help = volumeTooBig_     ? "the volume's size is in doubt: " + std::string(kRescueImage)
                             : earlyHole_ >= 0 ? std::string(kRescueFixed)
                                               : std::string(kRescueFree);
    // The lines were added as repairable before the outcome was known, so they are corrected here
    // to match freeSpaceRepair, which stays false.
    for (Finding& f : result_.findings)
      if (f.entry == hole_ && f.repairable) {
        f.repairable = false;
        f.help = help;
      }
  }

  const Directory& dir_;
  const int64_t imageBlocks_;
  VolumeCheck result_;
  uint64_t volBlocks_ = 0;
  uint64_t dataStart_ = 2;
  int hole_ = -1;
  bool volumeTooBig_ = false;
  int earlyHole_ = -1;    // the volume entry, BOOT or DIRECTORY, where it reads as the free-space entry
  std::vector<Run> runs_; // the runs of the entries checked so far
};

} // namespace

// Both ends are inclusive; callers that hold a half-open run pass end - 1 and must rule out an
// empty run first.
std::string blockRange(uint64_t first, uint64_t last) {
  return first == last ? "block " + std::to_string(first)
                       : "blocks " + std::to_string(first) + " to " + std::to_string(last);
}

std::string counted(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool VolumeCheck::unsafe() const {
  return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return f.unsafe; });
}

VolumeCheck checkVolume(const Directory& myDir, int64_t imageBlocks) { return Checker(myDir, imageBlocks).run(); }

// On a data pack blocks follow one another, so the division drops a partial last block. On a disk
// the blocks of the last, partial track are counted one by one.
int64_t imageBlocks(Medium medium, int64_t imageSize) {
  if (medium == Medium::DataPack)
    return imageSize / kBlockSize;
  // Whole tracks hold four blocks each; in the track the image ends in,
  // a block counts while both its halves are there.
  constexpr int64_t kTrackBytes = 8 * kSectorSize;
  int64_t n = imageSize / kTrackBytes * 4;
  const int64_t rest = imageSize % kTrackBytes;
  for (int k = 0; k < 4; ++k, ++n) {
    // Sector positions in the track, counted from 1; the second half lies five further on,
    // wrapping after 8. The four blocks take sectors 1 and 6, 3 and 8, 5 and 2, 7 and 4.
    const int first = 2 * k + 1;
    const int second = first + 5 > 8 ? first + 5 - 8 : first + 5;
    // Stops at the first incomplete block, even if later ones are whole. With 7 sectors left, the
    // first block (up to sector 6) counts and the second needs sector 8, so the track adds 1 block
    // although the last two would fit.
    if (std::max(first, second) * int64_t{kSectorSize} > rest)
      break;
  }
  return n;
}

int64_t driveImageBlocks() {
  const std::optional<DriveImage> image = driveImage();
  if (!image)
    return -1;
  // An archival image holds diskette tracks, whatever its name says.
  const std::optional<Medium> medium = image->raw() ? imageMedium(image->path.c_str(), image->size) : Medium::Disk;
  // Where no medium can be told, the image is counted as a disk.
  return imageBlocks(medium.value_or(Medium::Disk), image->size);
}

// The check must come from this same table, unchanged since, because its entry number and values
// are applied without a new test. Only the table in memory changes; writing it to the volume is
// left to the caller.
bool repairFreeSpace(Directory& myDir, const VolumeCheck& check) {
  if (!check.freeSpaceRepair || check.freeEntry < 0)
    return false;
  myDir[check.freeEntry].startBlock = check.soundStart;
  myDir[check.freeEntry].blocksAllocated = check.soundCount;
  return true;
}

std::string entryLabel(const Directory& myDir, int n) {
  std::string label = "entry " + std::to_string(n) + " \"";
  for (char c : nameChars(myDir[n].fileName)) {
    // Unsigned, so that a byte of 0x80 or more is not negative and prints as two hex digits. A
    // name A"B is shown as A\x22B, which keeps the closing quote of the label unambiguous.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || c == '"' || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", b);
      label += esc;
    } else {
      label += c;
    }
  }
  return label + "\"";
}

} // namespace eos
