/*
 * Replays a recorded run of drive writes and flushes to build the images a power cut could leave,
 * and judges an image by the files it lists. forEachPowerCutImage keeps flushed writes apart from
 * pending ones and hands each new image to the caller's check. That check can call soundness,
 * which reads the image through listedFiles and compares the result with the files expected.
 */
#include "powercut.h"

#include "eosdir.h"
#include "readblk.h"

#include <algorithm>
#include <random>
#include <unordered_set>

namespace eos::testing {

namespace {

// The unsigned product wraps, and the result depends on the order of the bytes. visit remembers
// these numbers instead of whole images.
uint64_t fingerprint(const std::vector<uint8_t>& image) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : image)
    h = (h ^ b) * 1099511628211ull;
  return h;
}

void apply(std::vector<uint8_t>& image, const MemoryDrive::Event& write) {
  std::copy(write.bytes.begin(), write.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(write.offset));
}

} // namespace

void forEachPowerCutImage(const std::vector<uint8_t>& before, const std::vector<MemoryDrive::Event>& events,
                          const std::function<void(const std::vector<uint8_t>&)>& check) {
  std::unordered_set<uint64_t> seen;
  auto visit = [&](const std::vector<uint8_t>& image) {
    if (seen.insert(fingerprint(image)).second)
      check(image);
  };
  std::mt19937 random(20261222);
  std::vector<uint8_t> durable = before;
  std::vector<const MemoryDrive::Event*> pending;
  for (size_t point = 0; point <= events.size(); ++point) {
    // The cut comes after `point` events.
    if (pending.size() <= 10) {
      // Each bit stands for one pending write: with three pending, subset 5 (binary 101) applies
      // writes 0 and 2. They go on in recorded order, so where two overlap the later one wins.
      for (uint32_t subset = 0; subset < (1u << pending.size()); ++subset) {
        std::vector<uint8_t> image = durable;
        for (size_t i = 0; i < pending.size(); ++i)
          if (subset & (1u << i))
            apply(image, *pending[i]);
        visit(image);
      }
    } else {
      for (int draw = 0; draw < 302; ++draw) {
        std::vector<uint8_t> image = durable;
        for (const auto* write : pending)
          if (draw == 1 || (draw > 1 && random() % 2 == 1))
            apply(image, *write);
        visit(image);
      }
    }
    if (point == events.size())
      break;
    const MemoryDrive::Event& next = events[point];
    if (next.flush) {
      for (const auto* write : pending)
        apply(durable, *write);
      pending.clear();
    } else {
      pending.push_back(&next);
    }
  }
}

std::optional<std::map<std::string, std::string>> listedFiles(const std::vector<uint8_t>& image, Medium medium) {
  MemoryDrive drive(image, medium);
  ScopedSectorService use(drive);
  Directory dir{};
  Block buffer{};
  if (readDirectory(dir, buffer, DirReport::Silent) != 1)
    return std::nullopt;
  const int hole = findFreeSpace(dir);
  const EOS_FCB& free = dir[hole];
  const uint32_t volume = dir[0].blocksAllocated;
  if (free.startBlock + free.blocksAllocated > volume)
    return std::nullopt;
  std::map<std::string, std::string> files;
  for (int i = 3; i < hole; ++i) {
    const EOS_FCB& fcb = dir[i];
    if (fcb.isDeleted())
      continue;
    const uint32_t end = fcb.startBlock + fcb.blocksAllocated;
    // Both runs end before their end block: a file in blocks 4-5 has end 6, so free space from 5
    // overlaps it and free space from 6 does not. A file with no blocks overlaps nothing.
    if (fcb.blocksAllocated > 0 && fcb.startBlock < free.startBlock + free.blocksAllocated && free.startBlock < end)
      return std::nullopt;
    std::string data;
    for (uint16_t n = 0; n < fcb.blocksUsed; ++n) {
      if (readBlock(static_cast<int16_t>(fcb.startBlock + n), buffer) != 0)
        return std::nullopt;
      // Two blocks used with 100 bytes in the last give kBlockSize + 100 bytes. The cap keeps a
      // damaged count from reading past the buffer.
      const size_t take = n + 1 < fcb.blocksUsed ? kBlockSize : std::min<size_t>(fcb.bytesInLastBlock, kBlockSize);
      data.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
    }
    files.emplace(nameChars(fcb.fileName), data);
  }
  return files;
}

std::string soundness(const std::vector<uint8_t>& image, const std::map<std::string, std::string>& before,
                      const std::map<std::string, std::string>& added, const std::vector<std::string>& mayGo,
                      Medium medium) {
  const auto files = listedFiles(image, medium);
  if (!files)
    return "the volume does not load, or its free space overlaps a file";
  for (const auto& [name, data] : before) {
    auto got = files->find(name);
    if (got == files->end()) {
      // mayGo excuses only a missing file; one still listed must be intact.
      if (std::find(mayGo.begin(), mayGo.end(), name) == mayGo.end())
        return name + " is gone";
    } else if (got->second != data) {
      return name + " is damaged";
    }
  }
  for (const auto& [name, data] : *files) {
    // Compared above already, so a name in both maps must hold its old content.
    if (before.count(name))
      continue;
    auto want = added.find(name);
    if (want == added.end())
      return "a stray file " + name + " is listed";
    if (want->second != data)
      return name + " is listed but not whole";
  }
  return "";
}

} // namespace eos::testing
