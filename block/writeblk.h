// Block writes: a 1024-byte block as two sector writes, each tried up to three
// times, the first half before the second. The status of the service is passed
// up unchanged; nothing is printed.
#pragma once

#include "blockmap.h"
#include "sector.h"

namespace eos {

uint16_t writeSector(int16_t track, int16_t sector, int16_t head, ConstSectorBuffer buffer);
uint16_t writeBlock(int16_t blockNum, const Block& buffer);
// One half of a block (0: bytes 0-511, 1: bytes 512-1023), for a caller that
// must choose the order in which the halves reach the disk.
uint16_t writeBlockHalf(int16_t blockNum, int half, const Block& buffer);

} // namespace eos
