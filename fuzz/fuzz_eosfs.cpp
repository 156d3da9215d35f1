// The volume as eosfs shows it, driven by the input: a few operations on an
// arbitrary image, with what must hold after each.
//
// The input: kSteps bytes, one a step; kNameBytes bytes, a host name (up to
// its first zero byte), as a new name to use; then an image input (see
// fuzzsupport.h). A step's low three bits choose the operation, the rest the
// name it works on (a listed file's or the new one) and the size of what it
// writes.
#include "fuzzsupport.h"
#include "volume.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using eos::eosfs::FileInfo;
using eos::eosfs::Volume;

constexpr size_t kSteps = 6;
constexpr size_t kNameBytes = 8;

// A name that is the host name of the EOS name it stands for: a name the
// folder lists as it was given.
bool canonical(const std::string& host) {
  std::string chars;
  int entry = -1;
  if (!eos::eosfs::eosName(host, chars, entry) || entry >= 0 || chars.size() >= eos::kNameSize)
    return false;
  std::array<uint8_t, eos::kNameSize> field{};
  eos::setName(field, chars.data(), chars.size());
  return eos::eosfs::hostName(field) == host;
}

void require(bool holds) {
  if (!holds)
    std::abort();
}

// Every listed name finds its own entry, and stands for an EOS name.
void checkListing(Volume& volume, const std::vector<FileInfo>& files) {
  for (const FileInfo& f : files) {
    FileInfo found;
    std::string chars;
    int entry = -1;
    require(volume.lookup(f.name, found) == 0 && found.entry == f.entry);
    require(eos::eosfs::eosName(f.name, chars, entry) && (entry < 0 || entry == f.entry));
  }
}

std::string payload(size_t size, uint8_t seed) {
  std::string s(size, 0);
  for (size_t k = 0; k < size; ++k)
    s[k] = static_cast<char>(seed + k * 13);
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSteps + kNameBytes)
    return 0;
  eos::fuzz::quietStdout();
  const auto* chars = reinterpret_cast<const char*>(data + kSteps);
  const std::string drawn(chars, strnlen(chars, kNameBytes));
  eos::testing::MemoryDrive drive =
      eos::fuzz::driveFrom(data + kSteps + kNameBytes, size - kSteps - kNameBytes, eos::fuzz::Extent::Volume);
  eos::testing::ScopedSectorService use(drive);
  Volume volume(false);
  if (volume.check() != 0)
    return 0;
  for (size_t i = 0; i < kSteps; ++i) {
    const uint8_t step = data[i];
    std::vector<FileInfo> files;
    if (volume.list(files) != 0)
      return 0;
    const bool listed = !files.empty() && (step & 8) != 0;
    const std::string name = listed ? files[(step >> 4) % files.size()].name : drawn;
    std::string bytes;
    uint64_t blocks = 0, freeBlocks = 0, entries = 0, freeEntries = 0;
    switch (step & 7) {
    case 0:
      checkListing(volume, files);
      break;
    case 1:
      volume.read(name, bytes);
      break;
    case 2: {
      const std::string written = payload(static_cast<size_t>(step >> 3) * 97, step);
      if (volume.write(name, written) == 0 && canonical(name))
        require(volume.read(name, bytes) == 0 && bytes == written);
      break;
    }
    case 3:
      volume.remove(name);
      break;
    case 4: {
      FileInfo found;
      if (volume.rename(name, drawn) == 0 && canonical(drawn))
        require(volume.lookup(drawn, found) == 0);
      break;
    }
    case 5:
      volume.statfs(blocks, freeBlocks, entries, freeEntries);
      break;
    case 6:
      volume.canCreate(drawn);
      break;
    default:
      volume.rename(drawn, name);
      break;
    }
  }
  return 0;
}
