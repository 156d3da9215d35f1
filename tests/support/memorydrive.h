// An in-process sector service over an image held in memory, of either
// medium, with the same mapping and status values as the image drive, that
// can be told to fail chosen sectors a chosen number of times. Every call is
// logged, and so is every write and flush that reached the drive, for the
// power-cut checker.
#pragma once

#include "medium.h"
#include "sector.h"

#include <array>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

namespace eos::testing {

struct SectorCall {
  char op; // 'r', 'w', or 'f' for a flush (head, track and sector 0)
  int head, track, sector;
  uint8_t status;
  bool operator==(const SectorCall&) const = default;
};

class MemoryDrive final : public SectorService {
public:
  // What reached the drive: a sector write that succeeded, or a flush.
  struct Event {
    bool flush;
    size_t offset; // of the sector written, in the image
    std::array<uint8_t, kSectorSize> bytes;
  };

  explicit MemoryDrive(std::vector<uint8_t> image = std::vector<uint8_t>(160 * 1024, 0), Medium medium = Medium::Disk)
      : image(std::move(image)), medium(medium) {}

  // The next `times` attempts on this sector fail with `status`.
  void failSector(int head, int track, int sector, int times, uint8_t status = kStatusIoError) {
    failures[{head, track, sector}] = {times, status};
  }
  // The same for writes only: reads of the sector go on succeeding.
  void failWrites(int head, int track, int sector, int times, uint8_t status = kStatusIoError) {
    writeFailures[{head, track, sector}] = {times, status};
  }

  // An operation finds the image unchanged when no sector was written since
  // the last one ended; a test that changes `image` itself calls touch().
  DriveHold begin(DriveAccess) override {
    DriveHold hold;
    hold.unchanged = ended && writes == writesAtEnd;
    return hold;
  }
  void end() override {
    ended = true;
    writesAtEnd = writes;
  }
  void touch() { ++writes; }
  // As new, of the medium, for an image the caller puts in place: the logs,
  // planned failures and limits gone, their room kept.
  void restart(Medium m) {
    std::vector<SectorCall> c = std::move(calls);
    std::vector<Event> e = std::move(events);
    *this = MemoryDrive(std::move(image), m);
    c.clear();
    e.clear();
    calls = std::move(c);
    events = std::move(e);
  }

  uint8_t readSector(int head, int track, int sector, SectorBuffer buffer) override;
  uint8_t writeSector(int head, int track, int sector, ConstSectorBuffer buffer) override;
  uint8_t flush() override {
    const uint8_t status = goodFlushes > 0 ? (--goodFlushes, kStatusOk) : flushStatus;
    calls.push_back({'f', 0, 0, 0, status});
    if (status == kStatusOk)
      events.push_back({true, 0, {}});
    return status;
  }

  std::vector<uint8_t> image;
  Medium medium;
  uint8_t flushStatus = kStatusOk; // what every flush answers
  int goodFlushes = 0;              // flushes that succeed before flushStatus applies
  // How many more sector writes succeed; once none is left, every write
  // attempt fails with kStatusIoError, as from a drive that died. -1: no end.
  int writesLeft = -1;
  // Called before each sector write attempt.
  std::function<void()> beforeWrite;
  std::vector<SectorCall> calls;
  std::vector<Event> events;
  std::map<std::tuple<int, int, int>, std::pair<int, uint8_t>> failures;
  std::map<std::tuple<int, int, int>, std::pair<int, uint8_t>> writeFailures;

private:
  uint64_t writes = 0; // sector writes that reached the image
  uint64_t writesAtEnd = 0;
  bool ended = false;
  uint8_t check(char op, int head, int track, int sector, size_t& offset);
};

// Installs a service for the length of a scope; the one before comes back.
class ScopedSectorService {
public:
  explicit ScopedSectorService(SectorService& s) : previous_(sectorService()) { setSectorService(&s); }
  ~ScopedSectorService() { setSectorService(&previous_); }
  ScopedSectorService(const ScopedSectorService&) = delete;
  ScopedSectorService& operator=(const ScopedSectorService&) = delete;

private:
  SectorService& previous_;
};

} // namespace eos::testing
