// Arbitrary bytes as an archival image of each format libdsk reads: the
// input's first byte chooses the format, whose signature (or, for CFI,
// whose name) the rest follows, and the image is listed through the image
// drive, and stored to when the byte's high bit is set. libdsk runs in a
// process of its own, so what this fuzzes is the program's side of that
// boundary: the reply it takes, the sectors it holds, the copy it writes
// and renames; a crash or a runaway of libdsk's is a drive not ready.
#include "catalog.h"
#include "fuzzsupport.h"
#include "sector.h"
#include "stow.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

namespace {

struct Kind {
  std::string signature;
  const char* name; // a CFI image has no signature: its name tells
};

const Kind kKinds[] = {
    {"IMD ", "disk.img"},
    {std::string("TD\0", 3), "disk.img"},
    {std::string("td\0", 3), "disk.img"},
    {"MV - CPC", "disk.img"},
    {"EXTENDED CPC DSK", "disk.img"},
    {"CQ\x14", "disk.img"},
    {"LBS\x01", "disk.img"},
    {"QRST", "disk.img"},
    {"", "disk.cfi"},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eos::fuzz::quietStdout();
  static const std::string scratch = eos::fuzz::scratchDir();
  // libdsk's private copies go to memory too.
  static const bool tmp = ::setenv("TMPDIR", scratch.c_str(), 1) == 0;
  (void)tmp;
  if (size == 0)
    return 0;
  const Kind& kind = kKinds[data[0] % std::size(kKinds)];
  const std::string path = scratch + "/" + kind.name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr)
    return 0;
  std::fwrite(kind.signature.data(), 1, kind.signature.size(), f);
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  static const std::string note = scratch + "/n.txt";
  if (FILE* n = std::fopen(note.c_str(), "wb")) {
    std::fputs("a note\r", n);
    std::fclose(n);
  }
  // Each run opens the image anew, as a program's own run does.
  eos::setDriveImage(path.c_str());
  eos::fuzz::callMain(eos::catalog::main, {"CATALOG", "-l", "-d"});
  if (data[0] & 0x80) {
    eos::setDriveImage(path.c_str());
    eos::fuzz::callMain(eos::stow::main, {"STOW", note.c_str()});
  }
  eos::setDriveImage(nullptr);
  std::remove(path.c_str());
  return 0;
}
