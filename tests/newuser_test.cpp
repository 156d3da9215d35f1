// What a new user hits: each row a slip or a surprise a user met, the
// commands as they typed them, pasted into bash in an empty folder with the
// programs on PATH and EOS_DRIVE naming a fresh volume (NEWVOL WORK 160 1),
// and what the command must print and leave behind.
#include "mount.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace eos {
namespace {

struct Finding {
  std::string what;    // what the user met
  std::string setup;   // the commands before, whose output does not matter
  std::string command; // the command that met it
  std::string out;     // its standard output
  std::string err;     // its standard error: one line, or nothing
  int status;
  std::map<std::string, std::string> files; // host files afterwards, by path: their bytes
  std::string show = "";                    // a command that shows the state afterwards (CATALOG, ls)
  std::string shown = "";                   // what it prints
};

// An entry whose name is empty, as an older STOW stored one: entry 3's
// name cut to nothing by its first byte (byte 1024 + 3 x 26 of the image).
const std::string kEmptyNameAtEntry3 = R"(
printf 'a\r' > a.txt; printf 'b\r' > b.txt
STOW a.txt X; STOW b.txt B
printf '\003' | dd of=work.dsk bs=1 seek=1102 conv=notrunc status=none
)";

const Finding kFindings[] = {
    {"FETCH takes the exact name, not an earlier, shorter one",
     R"(mkdir docs; printf 'short readme\r' > docs/README; printf 'the long readme text\r' > docs/README.TXT
STOW 'docs/*')",
     "FETCH README.TXT got.txt", "Copying  README.TXT ->      got.txt [OK]\n", "", 0,
     {{"got.txt", "the long readme text\r"}}},
    {"FETCH takes the exact name: a backup after its file",
     R"(mkdir docs; printf 'the text\r' > docs/ED.TXT; printf 'the backup\r' > docs/ED.TXT.bak
STOW 'docs/*')",
     "FETCH ED.TXT.bak got.txt", "Copying  ED.TXT.bak ->      got.txt [OK]\n", "", 0, {{"got.txt", "the backup\r"}}},
    {"STOW refuses an empty name", "printf 'a\\r' > a.txt", R"(NAME=""; STOW a.txt "$NAME")",
     "Not an ADAM filename: \n", "", 2, {},
     "CATALOG", "\n\nVolume: WORK       1 160\n\n T 1     BOO        \n Y 1     DIRECTOR   \n\n"
                "Blocks Used     : 2\nBlocks Free     : 158\n"},
    {"an empty name is not the beginning of every name", kEmptyNameAtEntry3, "FETCH B b.out",
     "Copying           B ->        b.out [OK]\n", "", 0, {{"b.out", "b\r"}}},
    {"FETCH '*' passes over an empty name and copies the files after it", kEmptyNameAtEntry3, "FETCH '*'",
     "Copying           B ->            B [OK]\n", "FETCH: entry 3 has an empty name; not copied\n", 1,
     {{"B", "b\r"}}, "ls -A", "B\na.txt\nb.txt\nwork.dsk\n"},
    {"FETCH into a folder, as cp copies", "printf 'short readme\\r' > README; STOW README; mkdir tgt",
     "FETCH README tgt", "Copying      README ->   tgt/README [OK]\n", "", 0, {{"tgt/README", "short readme\r"}},
     "ls -A tgt", "README\n"},
};

TEST(NewUser, WhatANewUserHits) {
  const std::string drive = "export EOS_DRIVE=$PWD/work.dsk\n";
  for (const Finding& f : kFindings) {
    testing::TempDir dir;
    const auto setup = testing::shell(drive + "NEWVOL WORK 160 1 >/dev/null\n" + f.setup, dir.path());
    ASSERT_EQ(setup.status, 0) << f.what << "\n" << setup.err;
    const auto r = testing::shell(drive + f.command, dir.path());
    EXPECT_EQ(r.out, f.out) << f.what;
    EXPECT_EQ(r.err, f.err) << f.what;
    EXPECT_EQ(r.status, f.status) << f.what;
    for (const auto& [path, bytes] : f.files) {
      EXPECT_TRUE(testing::exists(dir / path)) << f.what << ": " << path;
      EXPECT_EQ(testing::readText(dir / path), bytes) << f.what << ": " << path;
    }
    if (!f.show.empty()) {
      EXPECT_EQ(testing::shell(drive + f.show, dir.path()).out, f.shown) << f.what;
    }
  }
}

} // namespace
} // namespace eos
