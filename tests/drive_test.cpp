// Every program that uses the drive, when EOS_DRIVE does not name a usable
// image: one hint line on stderr naming the program, then the program's own
// message, status 1, and nothing created or changed. And an image whose name
// and size tell two media.
#include "imagebuilder.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace eos {
namespace {

using testing::runTool;
using testing::TempDir;

TEST(DriveNotReady, EveryDiskProgramSaysSoAndFails) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string out, err; // err: what follows the hint line
  } cases[] = {
      {"CATALOG", {}, "Error reading directory\n", ""},
      {"FETCH", {"*"}, "Error reading ADAM directory\n", ""},
      {"PEEK", {"0"}, "Error reading block 0\n", ""},
      {"RAWGET", {"0", "1", "out.bin"}, "Processing...\n\r0", "\nError reading block 0\nOutput file deleted.\n"},
      {"STOW", {"host.txt"}, "Error reading block: 1, errcode=128\n", ""},
      {"ERASE", {"X"}, "Error reading block: 1, errcode=128\n", ""},
      {"NEWVOL", {"V", "160", "1"}, "[Error writing directory block 1]\n", ""},
      {"RAWPUT", {"host.txt", "0"}, "Processing...\n\r0", "\nError writing block 0\n"},
  };
  TempDir dir;
  ::mkdir((dir / "adir").c_str(), 0755);
  // Named by mistake, none of these is waited on: a FIFO with no writer,
  // a socket, a terminal-like device.
  ASSERT_EQ(::mkfifo((dir / "fifo.dsk").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  const std::string sockPath = dir / "sock.dsk";
  ASSERT_LT(sockPath.size(), sizeof name.sun_path);
  std::memcpy(name.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
  const struct Drive {
    std::string what;
    std::map<std::string, std::string> env;
    std::string says; // what the hint says the file is, where it names one
  } drives[] = {
      {"unset", {}, ""},
      {"empty", {{"EOS_DRIVE", ""}}, ""},
      {"a directory", {{"EOS_DRIVE", dir / "adir"}}, " is a folder, not an image file"},
      {"missing", {{"EOS_DRIVE", dir / "missing.dsk"}}, ""},
      {"a FIFO", {{"EOS_DRIVE", dir / "fifo.dsk"}}, " is a FIFO, not an image file"},
      {"a socket", {{"EOS_DRIVE", sockPath}}, ""},
      {"a character device", {{"EOS_DRIVE", "/dev/null"}}, " is a character device, not an image file"},
  };
  for (const Drive& drive : drives) {
    const std::string& what = drive.what;
    for (const auto& c : cases) {
      // NEWVOL makes a missing image: that is its own test.
      if (c.program == "NEWVOL" && what == "missing")
        continue;
      TempDir work;
      fixtures::writeFile(work / "host.txt", {'t', 'e', 'x', 't'});
      std::vector<std::string> args{"10", testing::toolPath(c.program)};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto r = testing::runExecutable("/usr/bin/timeout", args, drive.env, work.path());
      EXPECT_EQ(r.status, 1) << c.program << ", " << what;
      EXPECT_EQ(r.out, c.out) << c.program << ", " << what;
      const std::string hint = c.program + ": drive not ready: ";
      EXPECT_EQ(r.err.rfind(hint, 0), 0u) << c.program << ", " << what << ": " << r.err;
      const size_t end = r.err.find('\n');
      ASSERT_NE(end, std::string::npos);
      EXPECT_NE(r.err.find("EOS_DRIVE"), std::string::npos) << r.err;
      if (!drive.says.empty()) {
        EXPECT_NE(r.err.substr(0, end).find(drive.env.at("EOS_DRIVE") + drive.says), std::string::npos) << r.err;
      }
      EXPECT_EQ(r.err.substr(end + 1), c.err) << c.program << ", " << what;
      EXPECT_EQ(testing::listDir(work.path()), std::vector<std::string>{"host.txt"}) << c.program << ", " << what;
    }
  }
  ::close(sock);
  EXPECT_EQ(testing::listDir(dir.path()), (std::vector<std::string>{"adir", "fifo.dsk", "sock.dsk"}));
}

// A disk image renamed as a data pack: the readers say what they take it
// for, before why its directory cannot be read as one; the writers refuse
// it; either fix their hints name makes it a disk again.
TEST(Media, ADiskNamedAsADataPackIsReadAsOneAndWrittenOnlyWhenToldWhatItIs) {
  TempDir dir;
  // Seventeen files put the free-space entry at entry 20, in the second
  // half of block 1, which a data pack keeps elsewhere.
  fixtures::ImageBuilder image = fixtures::ImageBuilder::volume("V");
  for (int i = 0; i < 17; ++i)
    image.addFile("F" + std::to_string(i), {});
  const std::string games = dir / "games.ddp";
  image.save(games);
  fixtures::writeFile(dir / "NEW", {'n'});
  const std::string fact = games + " is named as a data pack (.ddp) but is 163840 bytes, the size of a 160-block "
                                   "disk image; ";

  auto r = runTool("CATALOG", {}, {{"EOS_DRIVE", games}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error reading directory\n");
  EXPECT_EQ(r.err, "CATALOG: " + fact +
                       "reading it as a data pack; rename it to end in .dsk, or set EOS_MEDIUM to disk, to read it "
                       "as a disk image\n"
                       "CATALOG: " + games + " holds a damaged EOS directory: no free-space entry in directory "
                       "block 1\n");

  r = runTool("STOW", {"NEW"}, {{"EOS_DRIVE", games}}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error reading block: 1, errcode=128\n");
  EXPECT_EQ(r.err, "STOW: drive not ready: " + fact +
                       "rename it to end in .dsk, or set EOS_MEDIUM to disk or datapack, to write to it\n");
  EXPECT_EQ(fixtures::readFile(games), image.bytes());

  r = runTool("STOW", {"NEW"}, {{"EOS_DRIVE", games}, {"EOS_MEDIUM", "disk"}}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Copying          NEW ->         NEW [OK]\n");
  EXPECT_EQ(r.err, "");
  const std::string renamed = dir / "games.dsk";
  ASSERT_EQ(::rename(games.c_str(), renamed.c_str()), 0);
  r = runTool("CATALOG", {}, {{"EOS_DRIVE", renamed}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" W 1     NE         \n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

} // namespace
} // namespace eos
