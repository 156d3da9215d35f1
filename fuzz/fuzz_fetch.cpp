// FETCH of every file of an arbitrary image, a disk or a data pack as the
// input's first byte says (see fuzzsupport.h), and of an empty name. FETCH '*'
// would write to the current directory, so each file is fetched by name
// instead, to an absolute path in a scratch directory emptied after each run.
#include "eosdir.h"
#include "fetch.h"
#include "fuzzsupport.h"

#include <filesystem>
#include <map>
#include <string>

namespace {

// The entries FETCH '*' copies (from entry 3 up to the free-space entry,
// those not deleted), as the name to fetch each by and the host name FETCH
// would give it. A name selects the first entry it matches, so a name met
// again is left out. Empty when the directory does not load.
std::map<std::string, std::string> filesToFetch() {
  eos::Directory dir{};
  eos::Block buffer{};
  std::map<std::string, std::string> files;
  if (!eos::readDirectory(dir, buffer, eos::DirReport::Silent))
    return files;
  for (int i = 3; i < eos::kDirEntries && !dir[i].isFreeSpace(); ++i) {
    if (dir[i].isDeleted())
      continue;
    char name[eos::kNameField];
    char hostName[eos::kNameField];
    eos::fetch::eos2c(dir[i].fileName, name);
    eos::fetch::convertName(dir[i].fileName, hostName);
    files.emplace(name, hostName);
  }
  return files;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eos::fuzz::quietStdout();
  const std::string& dir = eos::fuzz::scratchDir();
  eos::testing::MemoryDrive drive = eos::fuzz::driveFrom(data, size, eos::fuzz::Extent::Volume);
  eos::testing::ScopedSectorService use(drive);
  for (const auto& [name, hostName] : filesToFetch())
    eos::fuzz::callMain(eos::fetch::main, {"FETCH", name.c_str(), (dir + "/" + hostName).c_str()});
  // An empty name matches the first file.
  eos::fuzz::callMain(eos::fetch::main, {"FETCH", "", (dir + "/first").c_str()});
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    std::filesystem::remove_all(entry.path());
  return 0;
}
