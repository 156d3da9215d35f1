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

// Writers refuse what does not fit, readers say what they take it for.
TEST(Medium, ASizeFitsTheMediumChosenOrTheSettingSaysWhatItIs) {
  constexpr auto fits = SizeFit::Fits, other = SizeFit::OtherMedium, none = SizeFit::NoMedium;
  struct Case {
    const char* setting;
    const char* path;
    int64_t size;
    SizeFit fit;
  } cases[] = {
      {nullptr, "games.dsk", 160 * K, fits},
      {nullptr, "games.dsk", 320 * K, fits},
      {nullptr, "games.dsk", 720 * K, fits},
      {nullptr, "games.dsk", 1440 * K, fits},
      {nullptr, "games.dsk", 256 * K, fits}, // a data pack by its size
      {nullptr, "tape.ddp", 256 * K, fits},
      // A disk image renamed: its name makes it a data pack.
      {nullptr, "games.ddp", 160 * K, other},
      {nullptr, "GAMES.DDP", 1440 * K, other},
      {"", "games.ddp", 320 * K, other},
      {nullptr, "games.dsk", 200000, none},
      {nullptr, "games.dsk", 160 * K - 512, none},
      {nullptr, "tape.ddp", 255 * K, none},
      {nullptr, "tape.ddp", 0, none},
      {nullptr, "notes.txt", 15, none},
      {nullptr, "games.ddp.dsk", 160 * K, fits},
      // The user has said what it is; a bad value leaves the drive not ready.
      {"disk", "games.ddp", 160 * K, fits},
      {"disk", "games.dsk", 200000, fits},
      {"datapack", "games.dsk", 160 * K, fits},
      {"tape", "games.ddp", 160 * K, fits},
  };
  for (const auto& c : cases) {
    ScopedMedium setting(c.setting);
    EXPECT_EQ(sizeFit(c.path, c.size), c.fit) << (c.setting ? c.setting : "(unset)") << " " << c.path << " " << c.size;
  }
}

TEST(Medium, AMountOfAMisfitSaysWhatToDoToWriteToIt) {
  ScopedMedium unset(nullptr);
  EXPECT_EQ(misfitHint("games.ddp", 160 * K, MisfitUse::Mount),
            "games.ddp is named as a data pack (.ddp) but is 163840 bytes, the size of a 160-block disk image; "
            "mounting it read-only (rename it to end in .dsk, or set EOS_MEDIUM to disk or datapack, to write to "
            "it)");
  EXPECT_EQ(misfitHint("games.dsk", 160 * K, MisfitUse::Mount), "");
}

} // namespace
} // namespace eos
