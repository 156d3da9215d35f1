#include "rawput.h"

#include "inputfile.h"
#include "driveimage.h"
#include "sector.h"
#include "tool.h"
#include "writeblk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace eos::rawput {

namespace {

constexpr const char* version = "v1.00";

void usage() {
  std::printf("RAWPUT %s - %s\n\n", version, kAttribution);
  std::printf("\nUsage: RAWPUT <filename> <Start block>\n\n");
}

struct RawPut {
  char inFilename[kNameField] = {};
  int16_t startBlock = 0;
  Block buffer{};

  int16_t processArgs(int argc, char* argv[]) {
    if (argc != 3) {
      usage();
      return 0;
    }
    if (!copyName(inFilename, argv[1])) {
      std::fputs(kArgumentTooLong, stderr);
      return 0;
    }
    // The start block chooses what is overwritten: a mistyped one is
    // refused as typed, not read as its leading digits.
    if (!isWholeNumber(argv[2])) {
      std::fprintf(stderr, "Bad starting block: %s\n", argv[2]);
      return 0;
    }
    startBlock = parseNumber(argv[2]);
    if (startBlock < 0 || startBlock > lastRawBlock()) {
      std::fprintf(stderr, "Bad starting block: %d\n", startBlock);
      return 0;
    }
    return 1;
  }

  // The block number is not checked against the volume's end: a file too long
  // for it runs on until the sector service refuses a block. The blocks are
  // on stable storage before the copy counts as done.
  int16_t copyBlocks(int16_t block, std::FILE* fp) {
    std::printf("Processing...\n");
    int16_t lastWritten = -1;
    do {
      const size_t bytesRead = std::fread(buffer.data(), 1, kBlockSize, fp);
      if (std::ferror(fp)) {
        const int why = errno;
        std::fprintf(stderr, "\nError reading PC file\n");
        hostFailure("cannot read", inFilename, why);
        return 0;
      }
      if (bytesRead > 0) {
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(bytesRead), buffer.end(), uint8_t{0});
        // Each number overwrites the one before; shown now, not at the end.
        std::printf("\r%d", block);
        std::fflush(stdout);
        if (writeBlock(block, buffer) != 0) {
          std::fprintf(stderr, "\nError writing block %d\n", block);
          return 0;
        }
        lastWritten = block++;
      }
    } while (!std::feof(fp));
    if (sectorService().flush() != kStatusOk) {
      std::fprintf(stderr, "\nError writing block %d\n", lastWritten);
      return 0;
    }
    return 1;
  }
};

} // namespace

int main(int argc, char* argv[]) {
  setDriveAccess(DriveAccess::ReadWrite);
  RawPut rawPut;
  if (!rawPut.processArgs(argc, argv))
    return kExitUsage;
  InputFile inFileP = openInput(rawPut.inFilename);
  if (!inFileP) {
    const int why = errno;
    std::fprintf(stderr, "Error opening input file: %s\n", rawPut.inFilename);
    hostFailure("cannot open", rawPut.inFilename, why);
    return kExitFailure;
  }
  if (!rawPut.copyBlocks(rawPut.startBlock, inFileP.get()))
    return kExitFailure;
  return kExitOk;
}

const Tool tool{"RAWPUT", version, usage, main, kDriveEnvironment};

} // namespace eos::rawput
