// SQUEEZE: compacts an EOS volume. Every listed file moves so that the files
// lie end to end after the directory, in block order as in directory order;
// deleted entries are dropped and one free-space entry takes every other
// block. The new volume is built in memory from the old one and then
// replaces the image in one rename.
#pragma once

#include "blockmap.h"
#include "eosdir.h"
#include "medium.h"
#include "tool.h"

#include <cstdint>
#include <vector>

namespace eos::squeeze {

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

// A listed file, where it was and where the squeeze puts it.
struct Placed {
  int entry = 0;    // in the new directory; the files keep their directory order
  int oldEntry = 0; // in the old one
  uint32_t oldStart = 0, newStart = 0;
  uint16_t oldBlocks = 0, newBlocks = 0; // the run before and after
};

struct Squeezed {
  Directory dir{};           // the new directory
  std::vector<Block> blocks; // the new volume from block 0, as far as the image holds it
  std::vector<Placed> files; // every listed file, in directory order
  int dropped = 0;           // deleted entries left out
  uint16_t freeBefore = 0, freeAfter = 0;
};

// Why a squeeze could not be built.
enum class Refusal {
  None,
  NoFreeSpace, // no free-space entry within D directory blocks (readDirectory loads none such)
  NoRoom,      // the files need more blocks than the volume (or the image) has
  ReadFailed,  // a block of a file, or the boot block, could not be read
};

struct Outcome {
  Refusal refusal = Refusal::None;
  int16_t block = 0;   // ReadFailed: the block, and the sector service's status
  uint16_t status = 0;
  int64_t need = 0;    // NoRoom: the blocks the boot block, directory and files take
};

// Builds the squeezed volume from myDir, loaded by readDirectory, and the
// blocks the block layer reads, on an image of imageBlocks whole blocks.
// Each file keeps its entry but for its run: its start is the block after
// the file before it in the directory (the first after the directory), and
// its blocks are those it had, or those it uses when they are more, or with
// trim those it uses. Blocks after the last file are zero; so are the
// directory's bytes after the free-space entry, up to its last block. The
// volume is not checked here (see prepare).
Outcome squeezeVolume(const Directory& myDir, int64_t imageBlocks, bool trim, Squeezed& out);

// What SQUEEZE does before it writes: checks the volume and builds the
// squeeze. A volume the check calls unsafe is refused, and so is one whose
// squeeze the check would not call sound (its findings are not all about
// the free space, deleted entries or files using more blocks than they
// have, which the squeeze sets right): the check's lines, then why. 1 when
// out holds the new volume.
int prepare(const Directory& myDir, int64_t imageBlocks, bool trim, Squeezed& out);

// Puts the new volume's blocks into an image of the medium, where the
// block layer finds them; a zero block that lies beyond the image is left
// out. False when a block that holds data does not fit in it.
bool placeBlocks(const std::vector<Block>& blocks, Medium medium, std::vector<uint8_t>& image);

// The lines that tell what the squeeze did: one per file it moved or
// trimmed, the deleted entries dropped, the free blocks before and after.
void report(const Squeezed& done);

} // namespace eos::squeeze
