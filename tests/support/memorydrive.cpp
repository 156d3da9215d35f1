/*
 * Serves sector reads and writes from an image in memory. Both go through check, which settles the
 * status from the planned failures, the write limit and the sector's place in the image, and logs
 * the call. Bytes are copied only when it answers kStatusOk, and a write is then also counted and
 * recorded as an event.
 */
#include "memorydrive.h"

#include <algorithm>

namespace eos::testing {

namespace {

// Uses up one planned failure of the sector: its status, or 0 when none is left.
uint8_t takeFailure(std::map<std::tuple<int, int, int>, std::pair<int, uint8_t>>& plan, int head, int track,
                    int sector) {
  auto failure = plan.find({head, track, sector});
  if (failure == plan.end() || failure->second.first == 0)
    return kStatusOk;
  --failure->second.first;
  return failure->second.second;
}

} // namespace

uint8_t MemoryDrive::check(char op, int head, int track, int sector, size_t& offset) {
  uint8_t status = takeFailure(failures, head, track, sector);
  if (status == kStatusOk && op == 'w')
    status = takeFailure(writeFailures, head, track, sector);
  // With writesLeft at 2, two writes pass and the third fails. The allowance is spent before the
  // lookup's result counts, so a write to a sector that isn't found still costs one.
  if (status == kStatusOk && op == 'w' && writesLeft >= 0)
    status = writesLeft == 0 ? kStatusIoError : (--writesLeft, kStatusOk);
  std::optional<int64_t> at = sectorOffset(medium, head, track, sector, static_cast<int64_t>(image.size()));
  if (status == kStatusOk) {
    if (!at)
      status = kStatusSectorNotFound;
    else
      offset = static_cast<size_t>(*at);
  }
  calls.push_back({op, head, track, sector, status});
  return status;
}

uint8_t MemoryDrive::readSector(int head, int track, int sector, SectorBuffer buffer) {
  size_t offset = 0;
  if (uint8_t status = check('r', head, track, sector, offset))
    return status;
  std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), kSectorSize, buffer.begin());
  return kStatusOk;
}

uint8_t MemoryDrive::writeSector(int head, int track, int sector, ConstSectorBuffer buffer) {
  // Runs ahead of check, so the hook can still plan a failure for this very write.
  if (beforeWrite)
    beforeWrite();
  size_t offset = 0;
  if (uint8_t status = check('w', head, track, sector, offset))
    return status;
  std::copy(buffer.begin(), buffer.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  ++writes;
  Event written{false, offset, {}};
  std::copy(buffer.begin(), buffer.end(), written.bytes.begin());
  events.push_back(written);
  return kStatusOk;
}

} // namespace eos::testing
