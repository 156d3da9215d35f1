// Where each medium holds a block's two halves, through the real block
// mapping, and how the medium of an image is chosen.
#include "blockmap.h"
#include "medium.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace eos {
namespace {

constexpr int64_t K = 1024;

struct Place {
  Medium medium;
  int64_t imageSize;
  int16_t block;
  std::optional<int64_t> first, second; // byte offsets; empty: refused
};

TEST(Medium, BlockHalvesLieWhereTheMediumKeepsThem) {
  const auto pack = [](int16_t n) { return Place{Medium::DataPack, 256 * K, n, n * K, n * K + 512}; };
  // On a disk, group g (four blocks, eight sectors) starts at g x 4096; the
  // halves sit in sectors 1/6, 3/8, 5/2 and 7/4.
  const auto disk = [](int64_t size, int16_t n) {
    const int64_t group = int64_t{n / 4} * 4096;
    const int64_t first[] = {0, 2, 4, 6}, second[] = {5, 7, 1, 3};
    return Place{Medium::Disk, size, n, group + first[n % 4] * 512, group + second[n % 4] * 512};
  };
  const auto refused = [](Medium m, int64_t size, int16_t n) { return Place{m, size, n, {}, {}}; };
  const Place cases[] = {
      pack(0), pack(1), pack(2), pack(3), pack(4), pack(159), pack(160), pack(255),
      refused(Medium::DataPack, 256 * K, 256),
      refused(Medium::DataPack, 256 * K, 320),
      // A data pack one block short ends before block 255.
      pack(254), refused(Medium::DataPack, 255 * K, 255),
      {Medium::Disk, 160 * K, 0, 0, 5 * 512},
      {Medium::Disk, 160 * K, 1, 2 * 512, 7 * 512},
      {Medium::Disk, 160 * K, 6, 4096 + 4 * 512, 4096 + 1 * 512},
      disk(160 * K, 159),
      refused(Medium::Disk, 160 * K, 160),
      {Medium::Disk, 320 * K, 160, 160 * K, 160 * K + 5 * 512},
      disk(320 * K, 319),
      refused(Medium::Disk, 320 * K, 320),
      {Medium::Disk, 720 * K, 320, 320 * K, 320 * K + 5 * 512},
      disk(720 * K, 719),
      refused(Medium::Disk, 720 * K, 720),
      disk(1440 * K, 1439),
      refused(Medium::Disk, 1440 * K, 1440),
      // Block -1's first half is no sector, so the block layer never reaches its second.
      {Medium::Disk, 1440 * K, -1, {}, 3 * 512},
      refused(Medium::DataPack, 256 * K, -4),
  };
  for (const auto& c : cases) {
    const BlockPlace at = blockPlace(c.block);
    const std::string what = std::string(c.medium == Medium::Disk ? "disk " : "data pack ") +
                             std::to_string(c.imageSize / K) + "K, block " + std::to_string(c.block);
    EXPECT_EQ(sectorOffset(c.medium, at.head, at.track, at.firstSector, c.imageSize), c.first) << what;
    EXPECT_EQ(sectorOffset(c.medium, at.head, at.track, at.secondSector, c.imageSize), c.second) << what;
  }
}

TEST(Medium, AddressesThatAreNoSectorAreRefused) {
  for (Medium m : {Medium::Disk, Medium::DataPack}) {
    EXPECT_FALSE(sectorOffset(m, 2, 0, 1, 1440 * K));
    EXPECT_FALSE(sectorOffset(m, -1, 0, 1, 1440 * K));
    EXPECT_FALSE(sectorOffset(m, 0, -1, 1, 1440 * K));
    EXPECT_FALSE(sectorOffset(m, 0, 0, 0, 1440 * K));
    EXPECT_FALSE(sectorOffset(m, 0, 0, 9, 1440 * K));
    EXPECT_FALSE(sectorOffset(m, 0, 0, 1, 511)); // the sector lies partly beyond the end
  }
}

// Sets EOS_MEDIUM (nullptr: unsets it) for the length of a scope.
class ScopedMedium {
public:
  explicit ScopedMedium(const char* value) {
    if (const char* old = std::getenv("EOS_MEDIUM"))
      saved_ = old;
    value ? ::setenv("EOS_MEDIUM", value, 1) : ::unsetenv("EOS_MEDIUM");
  }
  ~ScopedMedium() { saved_ ? ::setenv("EOS_MEDIUM", saved_->c_str(), 1) : ::unsetenv("EOS_MEDIUM"); }

private:
  std::optional<std::string> saved_;
};

TEST(Medium, ChosenBySettingThenNameThenSize) {
  struct Case {
    const char* setting;
    const char* path;
    std::optional<int64_t> size;
    std::optional<Medium> medium;
  } cases[] = {
      {nullptr, "games.dsk", 160 * K, Medium::Disk},
      {nullptr, "games.dsk", 320 * K, Medium::Disk},
      {nullptr, "/dev/fd0", 1440 * K, Medium::Disk},
      {nullptr, "tape.ddp", 256 * K, Medium::DataPack},
      {nullptr, "dir/TAPE.DDP", 255 * K, Medium::DataPack},
      {nullptr, "tape.Ddp", std::nullopt, Medium::DataPack}, // not made yet: by its name
      {nullptr, "new.dsk", std::nullopt, Medium::Disk},
      {nullptr, "tape.img", 256 * K, Medium::DataPack},
      {nullptr, "tape.ddp.bak", 255 * K, Medium::Disk},
      {nullptr, "ddp", 160 * K, Medium::Disk},
      {"", "tape.ddp", 256 * K, Medium::DataPack}, // empty counts as unset
      {"disk", "tape.ddp", 256 * K, Medium::Disk},
      {"disk", "odd.dsk", 256 * K, Medium::Disk},
      {"datapack", "games.dsk", 160 * K, Medium::DataPack},
      {"tape", "tape.ddp", 256 * K, std::nullopt},
      {"DISK", "games.dsk", 160 * K, std::nullopt},
      {"disk ", "games.dsk", 160 * K, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedMedium setting(c.setting);
    EXPECT_EQ(imageMedium(c.path, c.size), c.medium)
        << (c.setting ? c.setting : "(unset)") << " " << c.path;
  }
}

} // namespace
} // namespace eos
