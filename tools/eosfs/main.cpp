// eosfs IMAGE MOUNTPOINT [-o OPTIONS] [-f]: the command line and the checks
// made before the volume is mounted.
#include "eosfs.h"
#include "folder.h"
#include "imageformat.h"
#include "medium.h"
#include "sector.h"
#include "tool.h"
#include "volume.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* version = "1.00";

void usage() {
  std::printf("\neosfs %s - %s\n\n", version, eos::kAttribution);
  std::printf("Usage: eosfs <image> <mount point> [-o option[,option...]] [-f]\n\n");
  std::printf("-o ro mounts the volume read-only, -o rw read-write (the default);\n");
  std::printf("   FUSE's own mount options, such as allow_other, pass on to FUSE\n");
  std::printf("-f stays in the foreground\n");
  std::printf("Unmount with: fusermount3 -u <mount point>\n\n");
}

struct CommandLine {
  std::string image, mountPoint;
  bool readOnly = false, foreground = false;
  std::vector<std::string> fuseOptions; // those eosfs does not take itself
};

// One -o's options, comma-separated: ro and rw (the last one given holds),
// the rest for FUSE.
void addOptions(const std::string& list, CommandLine& line) {
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string option = list.substr(start, comma - start);
    if (option == "ro" || option == "rw")
      line.readOnly = option == "ro";
    else if (!option.empty())
      line.fuseOptions.push_back(option);
    start = comma + 1;
  }
}

// The two paths and the options, in any order ("-o ro" or "-oro"); false
// for anything else.
bool parse(int argc, char* argv[], CommandLine& line) {
  int paths = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-o" && i + 1 < argc) {
      addOptions(argv[++i], line);
    } else if (arg.size() > 2 && arg.compare(0, 2, "-o") == 0) {
      addOptions(arg.substr(2), line);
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

// Why the writers would refuse the image, if they would: its size is none
// of its medium's, or it cannot be opened for writing. An image that
// cannot be read at all, or a name of no file or device, is left for the
// directory check to tell.
std::string writersRefuse(const std::string& image) {
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) ||
      ::access(image.c_str(), R_OK) != 0)
    return "";
  if (S_ISREG(st.st_mode) && !eos::archivalFormat(image.c_str()) &&
      eos::sizeFit(image.c_str(), st.st_size) != eos::SizeFit::Fits)
    return eos::misfitHint(image.c_str(), st.st_size, eos::MisfitUse::Mount);
  const int rw = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (rw >= 0) {
    ::close(rw);
    return "";
  }
  char why[512];
  std::snprintf(why, sizeof why, "cannot write %s: %s; mounting it read-only", image.c_str(), std::strerror(errno));
  return why;
}

int run(int argc, char* argv[]) {
  CommandLine line;
  if (!parse(argc, argv, line)) {
    usage();
    return eos::kExitUsage;
  }
  // Absolute, for FUSE leaves the working folder when it goes to the
  // background.
  std::error_code ec;
  const std::string image = std::filesystem::absolute(line.image, ec).string();
  if (ec) {
    std::fprintf(stderr, "eosfs: cannot find %s: %s\n", line.image.c_str(), ec.message().c_str());
    return eos::kExitFailure;
  }
  eos::setDriveImage(image.c_str());
  const std::string refused = line.readOnly ? "" : writersRefuse(image);
  eos::eosfs::Volume volume(line.readOnly || !refused.empty());
  eos::eosfs::Folder folder(volume);
  eos::eosfs::Server server(folder, line.fuseOptions);
  if (!server.valid())
    return eos::kExitUsage; // FUSE said which option it does not know
  if (volume.check() != 0)
    return eos::kExitFailure; // the directory load has said why
  if (!refused.empty())
    std::fprintf(stderr, "eosfs: %s\n", refused.c_str());
  std::fflush(nullptr);
  return server.serve(line.mountPoint, line.foreground);
}

const eos::Tool tool{"eosfs", version, usage, run,
                     "EOS_MEDIUM: disk or datapack, if the image's name and size do not tell\n"};

} // namespace

int main(int argc, char* argv[]) { return eos::runTool(tool, argc, argv); }
