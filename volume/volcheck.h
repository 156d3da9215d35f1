// Checking a volume: what its directory says, against itself, the volume's
// size and the image that holds it. CHKVOL reports and repairs it; SQUEEZE
// refuses a volume on which moving files could destroy data.
//
// What a sound volume is, as STOW, ERASE, NEWVOL and eosfs leave one: the
// volume entry carries the volume bit and a size that holds the boot block
// and the directory; BOOT is block 0 and DIRECTORY blocks 1 to D, both with
// the system bit; every listed file (entries 3 up to the free-space entry,
// not deleted) has a run of blocksAllocated blocks after the directory and
// inside the volume and the image, which no other listed file's run
// overlaps, at most blocksAllocated blocks used, 1 to 1024 bytes in its last
// block when it uses any, a name that ends in 0x03 and that no earlier
// listed file has; and the free-space entry starts at the block after the
// last run (a deleted entry's run counts: it is kept for STOW to reuse) and
// counts every block from there to the volume's end. A file of no blocks
// has no run. A deleted entry's run may overlap a listed file's (a later
// file may have taken its blocks); only a deleted run past the volume's end
// is a finding, since STOW would write there if it reused it. Blocks that no
// entry holds before the last run are no finding either: only SQUEEZE can
// give them back.
//
// Where the volume entry, BOOT or DIRECTORY reads as the free-space entry
// (status 1), STOW and ERASE take the directory to end there while CATALOG
// and FETCH look on; the check says so and goes on to the next free-space
// entry from entry 3, as FETCH lists the files.
#pragma once

#include "eosdir.h"
#include "medium.h"

#include <cstdint>
#include <string>
#include <vector>

namespace eos {

struct Finding {
  int entry = -1;   // the entry it is about; -1 for the volume as a whole
  std::string text; // the line CHKVOL prints, without its line end
  // Moving files on such a volume could destroy data: listed runs that
  // overlap each other or the boot block or directory, or leave the volume
  // or the image.
  bool unsafe = false;
  // What helps where CHKVOL -r does not repair it: the programs to use.
  std::string help;
  // CHKVOL -r sets it right: the free-space entry's start or count.
  bool repairable = false;
};

struct VolumeCheck {
  std::vector<Finding> findings;
  int files = 0;          // listed files (entries 3 up to the free-space entry, not deleted)
  int deleted = 0;        // deleted entries among them
  int64_t blocksUsed = 0; // the blocks before the free space: boot block, directory and files
  int64_t blocksFree = 0; // what the free-space entry gives
  int freeEntry = -1;     // the free-space entry (from entry 3 on, where an earlier one ends the directory)
  // The free-space entry's start and count where they disagree with the
  // files and the volume size and have one sound answer: the block after
  // the last run, and every block from there to the volume's end. Only
  // while no finding is unsafe (where a run is in doubt, so is the block
  // after it), the image holds the whole volume, and the directory does not
  // end before entry 3.
  bool freeSpaceRepair = false;
  uint32_t soundStart = 0;
  uint16_t soundCount = 0;

  bool sound() const { return findings.empty(); }
  bool unsafe() const;
};

// Checks myDir, loaded by readDirectory, on an image of imageBlocks whole
// blocks (-1 when the size is not known).
VolumeCheck checkVolume(const Directory& myDir, int64_t imageBlocks);

// The whole blocks of the image drive 0 is open on, counted from block 0 up
// to the first block one of whose halves lies past the image's end (on a
// disk image a block's halves are interleaved in its track); -1 when drive
// 0 is no image (a test's own service) or has not been opened yet. Call it
// after the first read.
int64_t driveImageBlocks();

// The same for an image of the medium, imageSize bytes long.
int64_t imageBlocks(Medium medium, int64_t imageSize);

// Puts the sound start and count into the free-space entry; false (and
// myDir unchanged) when the check found no such repair.
bool repairFreeSpace(Directory& myDir, const VolumeCheck& check);

// "entry 3 \"LETTERA\"": how a line names an entry, its name as far as its
// 0x03 (the whole field without one), a byte that is not printable ASCII,
// a quote or a backslash written as \xNN.
std::string entryLabel(const Directory& myDir, int n);

// "block 4", "blocks 4 to 9": a run of blocks for a line.
std::string blockRange(uint64_t first, uint64_t last);

// "1 file", "2 files": n and the word that goes with it.
std::string counted(int64_t n, const char* one, const char* many);

} // namespace eos
