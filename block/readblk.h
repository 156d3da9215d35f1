// Block reads: a 1024-byte block as two sector reads, each tried up to three
// times. The status of the service is passed up unchanged; nothing is printed.
#pragma once

#include "blockmap.h"
#include "sector.h"

namespace eos {

uint16_t readSector(int16_t track, int16_t sector, int16_t head, SectorBuffer buffer);
uint16_t readBlock(int16_t blockNum, Block& buffer);

} // namespace eos
