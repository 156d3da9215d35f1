/*
 * Writes blocks whole or by halves; writeBlock goes through writeBlockHalf, which finds the
 * sector.
 */
#include "writeblk.h"

namespace eos {

uint16_t writeSector(int16_t track, int16_t sector, int16_t head, ConstSectorBuffer buffer) {
  return threeTries([&] { return sectorService().writeSector(head, track, sector, buffer); });
}

// A first half that cannot be written leaves the second untried.
uint16_t writeBlock(int16_t blockNum, const Block& buffer) {
  if (uint16_t status = writeBlockHalf(blockNum, 0, buffer))
    return status;
  // A failure here comes after the first half was written.
  return writeBlockHalf(blockNum, 1, buffer);
}

uint16_t writeBlockHalf(int16_t blockNum, int half, const Block& buffer) {
  const BlockPlace at = blockPlace(blockNum);
  if (half == 0)
    return writeSector(at.track, at.firstSector, at.head, firstHalf(buffer));
  // Any half other than 0 lands here: for block 2, head 0, track 0, sector 2.
  return writeSector(at.track, at.secondSector, at.head, secondHalf(buffer));
}

} // namespace eos
