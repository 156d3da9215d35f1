// What a new user hits: each row a slip or a surprise a user met, the
// commands as they typed them, pasted into bash in an empty folder with the
// programs on PATH and EOS_DRIVE naming a fresh volume (NEWVOL WORK 160 1)
// unless the row names another image, and what the command must print and
// leave behind.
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

const std::string kSample = std::string(EOS_SOURCE_DIR) + "/sample/sample.dsk";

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
    {"a disk image named .ddp: a reader says what it takes it for", "cp " + kSample + " games.ddp",
     "EOS_DRIVE=games.ddp FETCH '*'",
     "Copying README.TXTA ->   README.TXT [OK]\nCopying     LETTERH ->      LETTERH [OK]\n"
     "Copying   HISCORESD ->   HISCORES.D [OK]\nCopying      EMPTYA ->       EMPTYA [OK]\n",
     "FETCH: games.ddp is named as a data pack (.ddp) but is 163840 bytes, the size of a 160-block disk image; "
     "reading it as a data pack; rename it to end in .dsk, or set EOS_MEDIUM to disk, to read it as a disk image\n",
     0, {}, "cmp games.ddp " + kSample + " && echo unchanged", "unchanged\n"},
    {"a disk image named .ddp: a writer refuses it", "cp " + kSample + " games.ddp; printf 'new\\r' > NEW.BIN",
     "EOS_DRIVE=games.ddp STOW NEW.BIN", "Error reading block: 1, errcode=128\n",
     "STOW: drive not ready: games.ddp is named as a data pack (.ddp) but is 163840 bytes, the size of a 160-block "
     "disk image; rename it to end in .dsk, or set EOS_MEDIUM to disk or datapack, to write to it\n",
     1, {}, "cmp games.ddp " + kSample + " && echo unchanged", "unchanged\n"},
    {"a 3.5-inch volume of 720 blocks, used past block 320",
     "truncate -s 737280 D720.dsk; yes ADAM | head -c 409000 > BIG.BIN",
     "export EOS_DRIVE=$PWD/D720.dsk; NEWVOL D720 720 2 && STOW BIG.BIN && FETCH BIG.BIN back.bin",
     "Copying      BIG.BIN ->     BIG.BIN [OK]\nCopying     BIG.BIN ->     back.bin [OK]\n", "", 0, {},
     "EOS_DRIVE=$PWD/D720.dsk CATALOG; cmp BIG.BIN back.bin && echo same",
     "\n\nVolume: D720       2 720\n\n T 1     BOO        \n Y 2     DIRECTOR   \n N 400   BIG.BI     \n\n"
     "Blocks Used     : 403\nBlocks Free     : 317\nsame\n"},
    {"FETCH '*' makes no hidden file of a name with no DOS character before its dot",
     "printf 'e\\r' > \xC3\x89t\xC3\xA9.TXT; printf 'j\\r' > \xE6\x97\xA5\xE6\x9C\xAC.TXT; mkdir out\n"
     "STOW \xC3\x89t\xC3\xA9.TXT; STOW \xE6\x97\xA5\xE6\x9C\xAC.TXT",
     "cd out; FETCH '*'", "Copying   \xC3\x89t\xC3\xA9.TXT ->        t.TXT [OK]\n",
     "FETCH: entry 4 (\xE6\x97\xA5\xE6\x9C\xAC.TXT) makes the host name .TXT, which would be hidden; not copied; "
     "FETCH \"\xE6\x97\xA5\xE6\x9C\xAC.TXT\" NEWNAME copies it under a name of your choice\n",
     1, {{"out/t.TXT", "e\r"}}, "ls -A out", "t.TXT\n"},
    {"FETCH into a folder that does not exist", "printf 'r\\r' > README; STOW README", "FETCH README nosuchdir/",
     "Copying      README ->   nosuchdir/ [Can't open DOS file]\n",
     "FETCH: cannot create nosuchdir/: No such file or directory\n", 1, {}},
    {"quotes typed into EOS_DRIVE, as cmd keeps them", "", "EOS_DRIVE='\"My Disks/x.dsk\"' CATALOG",
     "Error reading directory\n",
     "CATALOG: drive not ready: cannot open \"My Disks/x.dsk\": No such file or directory; the quotes are part of "
     "the name: set EOS_DRIVE without them\n",
     1, {}},
    {"a text file given as the image: CATALOG says why it reads no directory",
     "printf 'just some notes\\n' > notes.txt", "EOS_DRIVE=notes.txt CATALOG", "Error reading directory\n",
     "CATALOG: notes.txt is no EOS image: at 16 bytes it is too short to hold the directory\n", 1,
     {{"notes.txt", "just some notes\n"}}},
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
