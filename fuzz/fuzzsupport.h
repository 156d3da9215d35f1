// What the fuzz targets share: running a program's routines in process on an
// image made from the input, with its output thrown away.
//
// An image input is one medium byte, then the image: the byte's low bit
// chooses a data pack (1) or a disk (0), and the bytes after it are the start
// of the image, the rest zeros. An empty input is a blank disk. Seeds are
// made the same way, so a seed is still an image with one byte in front.
#pragma once

#include "memorydrive.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace eos::fuzz {

// How much of the medium a target needs in the image, as zeros where the
// input ends: directory blocks 1 to 8, or a whole volume (160 blocks of a
// disk, a full data pack).
enum class Extent { Directory, Volume };

// The drive an image input describes (see above).
eos::testing::MemoryDrive driveFrom(const uint8_t* data, size_t size, Extent extent);

// The same into a drive kept from one input to the next, whose image is
// then not allocated anew each time (fresh memory costs a large image more
// than the run itself).
void loadDrive(eos::testing::MemoryDrive& drive, const uint8_t* data, size_t size, Extent extent);

// Calls a program's main with the given arguments (argv[0] included).
int callMain(int (*main)(int, char**), std::initializer_list<const char*> args);

// Sends stdout to /dev/null once, so that the programs' output costs little.
void quietStdout();

// A scratch directory made once per process in memory (as
// "/dev/shm/fuzz.XXXXXX"), so that the files written there and their fsyncs
// cost little, and removed with its contents when the process ends. The
// targets name files in it by absolute path and never change directory, so
// that libFuzzer's own relative paths keep working.
const std::string& scratchDir();

} // namespace eos::fuzz
