// Block writes: a 1024-byte block as two sector writes, each tried up to three
// times, the first half before the second. The status of the service is passed
// up unchanged; nothing is printed.
#pragma once

#include "blockmap.h"
#include "sector.h"

namespace eos {

uint16_t writeSector(int16_t track, int16_t sector, int16_t head, ConstSectorBuffer buffer);
uint16_t writeBlock(int16_t blockNum, const Block& buffer);

} // namespace eos
