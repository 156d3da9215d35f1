/*
 * Fills the caller's block in place, finding its two sectors from the block number.
 */
#include "readblk.h"

namespace eos {

uint16_t readSector(int16_t track, int16_t sector, int16_t head, SectorBuffer buffer) {
  return threeTries([&] { return sectorService().readSector(head, track, sector, buffer); });
}

uint16_t readBlock(int16_t blockNum, Block& buffer) {
  const BlockPlace at = blockPlace(blockNum);
  if (uint16_t status = readSector(at.track, at.firstSector, at.head, firstHalf(buffer)))
    return status;
  // If this read fails, bytes 0-511 of the buffer are already replaced.
  return readSector(at.track, at.secondSector, at.head, secondHalf(buffer));
}

} // namespace eos
