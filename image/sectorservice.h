// The sector service: moves one 512-byte sector of drive 0, addressed by
// head, track and sector, and answers with a status byte. The image drive
// (sector.h) is one; tests put their own in its place.
#pragma once

#include "medium.h"

#include <cstdint>
#include <ctime>
#include <span>

namespace eos {

// Status values of the sector service.
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusWriteProtected = 0x03;
constexpr uint8_t kStatusSectorNotFound = 0x04;
constexpr uint8_t kStatusIoError = 0x20;
constexpr uint8_t kStatusNotReady = 0x80;

using SectorBuffer = std::span<uint8_t, kSectorSize>;
using ConstSectorBuffer = std::span<const uint8_t, kSectorSize>;

enum class DriveAccess { ReadOnly, ReadWrite };

// What an operation finds when it takes the drive (SectorService::begin).
struct DriveHold {
  uint8_t status = kStatusOk; // kStatusNotReady when the drive cannot be had
  // The drive holds what it held when the last operation let it go, so that
  // what was read then may be used again; false when that cannot be told.
  bool unchanged = false;
  std::time_t modified = 0; // when the image last changed, where the host keeps it
};

class SectorService {
public:
  virtual ~SectorService() = default;
  virtual uint8_t readSector(int head, int track, int sector, SectorBuffer buffer) = 0;
  virtual uint8_t writeSector(int head, int track, int sector, ConstSectorBuffer buffer) = 0;
  // Makes every write so far durable; a status like the others.
  virtual uint8_t flush() = 0;
  // A program that works on the volume in many operations (eosfs) brackets
  // each with these: begin takes the drive for one operation, shared to read
  // or exclusive to change; end lets it go, keeping it ready for the next.
  virtual DriveHold begin(DriveAccess) { return {}; }
  virtual void end() {}
};

} // namespace eos
