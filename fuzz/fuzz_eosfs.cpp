// The folder eosfs shows, driven by the input: files opened, written,
// truncated, flushed, closed, renamed and removed on an arbitrary image,
// scratch files among them, full volumes too, with what must hold after
// each step.
//
// The input: kSteps steps of two bytes (the operation, then its argument);
// kNameBytes bytes, a host name (up to its first zero byte) to use as a new
// name; then an image input (see fuzzsupport.h). The argument's low bits
// choose the name a step works on (a listed file's, the drawn one, or a
// scratch name made from it) and the rest a size or an offset.
#include "folder.h"
#include "fuzzsupport.h"
#include "volume.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

using eos::eosfs::FileInfo;
using eos::eosfs::Folder;
using eos::eosfs::Volume;

constexpr size_t kSteps = 8;
constexpr size_t kNameBytes = 8;
constexpr size_t kHeld = 3; // files held open across steps

void require(bool holds) {
  if (!holds)
    std::abort();
}

// A name that is the host name of the EOS name it stands for: a name the
// folder lists as it was given.
bool canonical(const std::string& host) {
  std::string chars;
  return eos::eosfs::newName(host, chars) == 0;
}

// Bytes that differ from block to block, cheap to make at any size; kept
// from one step to the next, as the drive is.
const std::string& payload(size_t size, uint8_t seed) {
  static std::string s;
  s.assign(size, static_cast<char>(seed));
  for (size_t k = 0; k < size; k += 251)
    s[k] = static_cast<char>(k / 251);
  return s;
}

// Listed names find their own entries and stand for EOS names (up to 32 of
// them, spread over a long listing), and the listing kept between
// operations is the one a fresh load gives.
void checkListing(Volume& volume) {
  std::vector<FileInfo> kept, fresh;
  if (volume.list(kept) != 0)
    return;
  const size_t stride = kept.size() / 32 + 1;
  for (size_t i = 0; i < kept.size(); i += stride) {
    const FileInfo& f = kept[i];
    FileInfo found;
    std::string chars;
    int entry = -1;
    require(volume.lookup(f.name, found) == 0 && found.entry == f.entry);
    require(eos::eosfs::eosName(f.name, chars, entry) && (entry < 0 || entry == f.entry));
  }
  Volume loaded(true);
  require(loaded.list(fresh) == 0 && fresh.size() == kept.size());
  for (size_t i = 0; i < kept.size(); ++i)
    require(fresh[i].name == kept[i].name && fresh[i].size == kept[i].size && fresh[i].entry == kept[i].entry);
}

struct Run {
  Run(eos::testing::MemoryDrive& d, std::string name) : drive(d), drawn(std::move(name)) {}
  eos::testing::MemoryDrive& drive;
  Volume volume{false};
  Folder folder{volume};
  std::array<Folder::Handle, kHeld> held{};
  std::string drawn;

  // The name an argument chooses.
  std::string name(uint8_t arg) {
    std::vector<std::string> names;
    switch (arg & 3) {
    case 0:
      volume.names(names);
      return names.empty() ? drawn : names[(arg >> 2) % names.size()];
    case 1:
      return "." + drawn + ".scratch";
    default:
      return drawn;
    }
  }

  // A whole file written as cp writes it: a file whose writes all succeeded
  // finds its room at its flush, and what cannot be stored changes nothing.
  void writeThrough(const std::string& host, const std::string& data) {
    Folder::Handle h = nullptr;
    int err = folder.create(host, h);
    if (err == -EEXIST)
      err = folder.open(host, O_WRONLY | O_TRUNC, h);
    if (err != 0)
      return;
    const bool written = folder.write(h, data.data(), data.size(), 0) == static_cast<int>(data.size());
    static std::vector<uint8_t> before;
    before.assign(drive.image.begin(), drive.image.end());
    const int flushed = folder.flush(h);
    if (flushed == -ENOSPC)
      require(std::memcmp(drive.image.data(), before.data(), before.size()) == 0);
    if (written)
      require(flushed != -ENOSPC);
    folder.release(h);
    std::string back;
    if (written && flushed == 0 && canonical(host) && volume.read(host, back) == 0)
      require(back == data);
  }

  // The free space, give or take a block: enough to fill the volume. A
  // damaged directory may count more free blocks than the image holds;
  // no store can go past the image.
  size_t fill(uint8_t arg) {
    uint64_t blocks = 0, freeBlocks = 0, entries = 0, freeEntries = 0;
    if (folder.statfs(blocks, freeBlocks, entries, freeEntries) != 0)
      return 0;
    const int64_t bytes = static_cast<int64_t>(freeBlocks) * 1024 + (arg % 3 - 1) * 1024 + arg;
    return static_cast<size_t>(std::clamp<int64_t>(bytes, 0, static_cast<int64_t>(drive.image.size())));
  }

  void step(uint8_t op, uint8_t arg) {
    Folder::Handle& slot = held[arg % kHeld];
    const std::string host = name(arg);
    const size_t size = static_cast<size_t>(arg >> 2) * 97;
    uint64_t blocks = 0, freeBlocks = 0, entries = 0, freeEntries = 0;
    char buf[4096];
    switch (op & 15) {
    case 0:
      checkListing(volume);
      break;
    case 1:
      if (Folder::Handle h = nullptr; folder.open(host, O_RDONLY, h) == 0) {
        folder.read(h, buf, sizeof buf, arg);
        folder.release(h);
      }
      break;
    case 2:
      writeThrough(host, payload(size, op));
      break;
    case 3:
      folder.unlink(host);
      break;
    case 4:
      folder.rename(host, drawn, (op & 16) != 0);
      break;
    case 5:
      folder.statfs(blocks, freeBlocks, entries, freeEntries);
      break;
    case 6:
      if (slot == nullptr)
        folder.create(host, slot);
      break;
    case 7:
      folder.rename(drawn, host, (op & 16) != 0);
      break;
    case 8:
      if (slot != nullptr) {
        const std::string& data = payload(size, arg);
        folder.write(slot, data.data(), data.size(), op >> 4);
      }
      break;
    case 9:
      if (slot != nullptr)
        folder.truncate(slot, static_cast<int64_t>(size));
      break;
    case 10:
      if (slot != nullptr)
        folder.flush(slot);
      break;
    case 11:
      if (slot != nullptr) {
        folder.release(slot);
        slot = nullptr;
      }
      break;
    case 12:
      writeThrough(host, payload(fill(arg), op));
      break;
    case 13:
      folder.truncate(host, static_cast<int64_t>(fill(arg)));
      break;
    case 14:
      if (slot == nullptr)
        folder.open(host, (op & 16) != 0 ? O_RDWR | O_APPEND : O_WRONLY | O_TRUNC, slot);
      break;
    default:
      if (slot != nullptr)
        folder.fsync(slot);
      break;
    }
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 * kSteps + kNameBytes)
    return 0;
  eos::fuzz::quietStdout();
  const auto* chars = reinterpret_cast<const char*>(data + 2 * kSteps);
  static eos::testing::MemoryDrive drive;
  eos::fuzz::loadDrive(drive, data + 2 * kSteps + kNameBytes, size - 2 * kSteps - kNameBytes,
                       eos::fuzz::Extent::Volume);
  eos::testing::ScopedSectorService use(drive);
  {
    Run run(drive, std::string(chars, strnlen(chars, kNameBytes)));
    if (run.volume.check() != 0)
      return 0;
    for (size_t i = 0; i < kSteps; ++i)
      run.step(data[2 * i], data[2 * i + 1]);
    for (Folder::Handle& h : run.held)
      if (h != nullptr)
        run.folder.release(h);
  }
  // Unmounted: the volume still loads.
  Volume after(true);
  std::vector<FileInfo> files;
  require(after.list(files) == 0);
  return 0;
}
