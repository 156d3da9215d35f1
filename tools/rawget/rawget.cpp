#include "rawget.h"

#include "hostfile.h"
#include "driveimage.h"
#include "readblk.h"
#include "sector.h"
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace eos::rawget {

namespace {

constexpr const char* version = "v1.00";

void usage() {
  std::printf("RAWGET %s - %s\n\n", version, kAttribution);
  std::printf("\nUsage: RAWGET <Start block><Number blocks><filename>\n\n");
}

struct RawGet {
  int16_t startBlock = 0;
  int16_t numberBlocks = 0;
  char outFileName[kNameField]{};
  Block buffer{};

  int16_t processArgs(int argc, char* argv[]) {
    if (argc != 4) {
      usage();
      return 0;
    }
    startBlock = parseNumber(argv[1]);
    const int16_t lastBlock = lastRawBlock();
    if (startBlock < 0 || startBlock > lastBlock) {
      std::fprintf(stderr, "Bad starting block: %d\n", startBlock);
      return 0;
    }
    // The last block copied is never beyond the last block: 319, or that of
    // a larger disk image.
    numberBlocks = parseNumber(argv[2]);
    if (numberBlocks < 1 || numberBlocks > lastBlock + 1 - startBlock) {
      std::fprintf(stderr, "Bad number of blocks: %d\n", numberBlocks);
      return 0;
    }
    if (!copyName(outFileName, argv[3])) {
      std::fputs(kArgumentTooLong, stderr);
      return 0;
    }
    return 1;
  }

  int16_t writeFailed() const {
    const int why = errno;
    std::fprintf(stderr, "\nError writing file\n");
    hostFailure("cannot write", outFileName, why);
    return 0;
  }

  // Each block whole, in order; the file is complete on disk before success.
  int16_t copyBlocks(int16_t start, int16_t number, AtomicFile& fp) {
    std::printf("Processing...\n");
    for (int16_t i = start; i < start + number; ++i) {
      // Shown at once: a slow drive must not leave the terminal blank.
      std::printf("\r%d", i);
      std::fflush(stdout);
      if (readBlock(i, buffer) != 0) {
        std::fprintf(stderr, "\nError reading block %d\n", i);
        return 0;
      }
      if (!fp.write(buffer.data(), buffer.size()))
        return writeFailed();
    }
    if (!fp.commit())
      return writeFailed();
    return 1;
  }
};

} // namespace

int main(int argc, char* argv[]) {
  RawGet rawGet;
  if (!rawGet.processArgs(argc, argv))
    return kExitUsage;
  // The image itself is never the output: the copy would destroy it.
  if (isDriveImage(rawGet.outFileName)) {
    std::fprintf(stderr, "Error opening output file: %s\n", rawGet.outFileName);
    std::fprintf(stderr, "RAWGET: %s is the image itself\n", rawGet.outFileName);
    return kExitFailure;
  }
  AtomicFile outFile;
  if (!outFile.create(rawGet.outFileName)) {
    const int why = errno;
    std::fprintf(stderr, "Error opening output file: %s\n", rawGet.outFileName);
    hostFailure("cannot create", rawGet.outFileName, why);
    return kExitFailure;
  }
  if (!rawGet.copyBlocks(rawGet.startBlock, rawGet.numberBlocks, outFile)) {
    // A copy whose directory alone could not be flushed is complete and in
    // place, and stays; otherwise an earlier file of that name is as it was.
    if (!outFile.replaced()) {
      outFile.discard();
      std::fprintf(stderr, "Output file deleted.\n");
    }
    return kExitFailure;
  }
  return kExitOk;
}

const Tool tool{"RAWGET", version, usage, main, kDriveEnvironment};

} // namespace eos::rawget
