// An in-process sector service over an image held in memory, with the same
// geometry and status values as the image drive, that can be told to fail
// chosen sectors a chosen number of times. Every call is logged.
#pragma once

#include "sector.h"

#include <map>
#include <tuple>
#include <vector>

namespace eos::testing {

struct SectorCall {
  char op; // 'r' or 'w'
  int head, track, sector;
  uint8_t status;
  bool operator==(const SectorCall&) const = default;
};

class MemoryDrive final : public SectorService {
public:
  explicit MemoryDrive(std::vector<uint8_t> image = std::vector<uint8_t>(160 * 1024, 0)) : image(std::move(image)) {}

  // The next `times` attempts on this sector fail with `status`.
  void failSector(int head, int track, int sector, int times, uint8_t status = kStatusIoError) {
    failures[{head, track, sector}] = {times, status};
  }

  uint8_t readSector(int head, int track, int sector, SectorBuffer buffer) override;
  uint8_t writeSector(int head, int track, int sector, ConstSectorBuffer buffer) override;
  uint8_t flush() override { return kStatusOk; }

  std::vector<uint8_t> image;
  std::vector<SectorCall> calls;
  std::map<std::tuple<int, int, int>, std::pair<int, uint8_t>> failures;

private:
  uint8_t check(char op, int head, int track, int sector, size_t& offset);
};

// Installs a service for the length of a scope.
class ScopedSectorService {
public:
  explicit ScopedSectorService(SectorService& s) { setSectorService(&s); }
  ~ScopedSectorService() { setSectorService(nullptr); }
  ScopedSectorService(const ScopedSectorService&) = delete;
  ScopedSectorService& operator=(const ScopedSectorService&) = delete;
};

} // namespace eos::testing
