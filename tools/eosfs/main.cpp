// eosfs IMAGE MOUNTPOINT [-o ro] [-f]: the command line and the checks made
// before the volume is mounted.
#include "eosfs.h"
#include "medium.h"
#include "tool.h"
#include "volume.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* version = "1.00";

void usage() {
  std::printf("\neosfs %s - %s\n\n", version, eos::kAttribution);
  std::printf("Usage: eosfs <image> <mount point> [-o ro] [-f]\n\n");
  std::printf("-o ro mounts the volume read-only\n");
  std::printf("-f stays in the foreground\n");
  std::printf("Unmount with: fusermount3 -u <mount point>\n\n");
}

struct CommandLine {
  std::string image, mountPoint;
  bool readOnly = false, foreground = false;
};

// The two paths and the options, in any order; false for anything else.
bool parse(int argc, char* argv[], CommandLine& line) {
  int paths = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-o" && i + 1 < argc && std::strcmp(argv[i + 1], "ro") == 0) {
      line.readOnly = true;
      ++i;
    } else if (arg == "-f") {
      line.foreground = true;
    } else if (arg.empty() || arg[0] == '-' || paths == 2) {
      return false;
    } else {
      (paths++ == 0 ? line.image : line.mountPoint) = arg;
    }
  }
  return paths == 2;
}

// Whether the writers would refuse the image: it cannot be opened for
// writing, or it is a file of no medium's size. Says so; an image that
// cannot be read at all is left for the directory check to tell.
bool writersRefuse(const std::string& image) {
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  const bool readable = fd >= 0 && ::fstat(fd, &st) == 0;
  if (fd >= 0)
    ::close(fd);
  if (!readable)
    return false;
  if (S_ISREG(st.st_mode) && !eos::isMediumSize(st.st_size) && !eos::mediumSet()) {
    std::fprintf(stderr,
                 "eosfs: %s is %lld bytes, not the size of an EOS disk image or data pack; mounting it read-only "
                 "(set EOS_MEDIUM to disk or datapack to write to it)\n",
                 image.c_str(), static_cast<long long>(st.st_size));
    return true;
  }
  const int rw = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (rw >= 0) {
    ::close(rw);
    return false;
  }
  std::fprintf(stderr, "eosfs: cannot write %s: %s; mounting it read-only\n", image.c_str(), std::strerror(errno));
  return true;
}

int run(int argc, char* argv[]) {
  CommandLine line;
  if (!parse(argc, argv, line)) {
    usage();
    return eos::kExitUsage;
  }
  // Absolute, for FUSE leaves the working folder when it goes to the
  // background; the drive is the image, as for the programs.
  std::error_code ec;
  const std::string image = std::filesystem::absolute(line.image, ec).string();
  if (ec) {
    std::fprintf(stderr, "eosfs: cannot find %s: %s\n", line.image.c_str(), ec.message().c_str());
    return eos::kExitFailure;
  }
  ::setenv("EOS_DRIVE", image.c_str(), 1);
  eos::eosfs::Volume volume(line.readOnly || writersRefuse(image));
  if (volume.check() != 0)
    return eos::kExitFailure;
  return eos::eosfs::serve(volume, line.mountPoint, line.foreground);
}

const eos::Tool tool{"eosfs", version, usage, run};

} // namespace

int main(int argc, char* argv[]) { return eos::runTool(tool, argc, argv); }
