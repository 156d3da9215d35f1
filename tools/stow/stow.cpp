#include "stow.h"

#include "eosdir.h"
#include "filestore.h"
#include "hostpath.h"
#include "hostsearch.h"
#include "inputfile.h"
#include "sector.h"
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

namespace eos::stow {

namespace {

constexpr const char* version = "v1.02";

void usage() {
  std::printf("STOW %s - %s\n\n", version, kAttribution);
  std::printf("Usage: STOW <amb. src. PC file> [unamb. dest. ADAM file] [-T:typechar]\n");
  std::printf("If PC filename is ambiguous, then ADAM filename may not be present.\n");
  std::printf("The filetype is a single character that will be appended to the ADAM\n");
  std::printf("filename.\n\n");
}

// EOS names hold at most 11 characters.
constexpr size_t kEosNameLength = kNameSize - 1;

// A host file name as the directory search returns it: up to 255 bytes on
// POSIX hosts, 255 UTF-16 units on Windows, which take up to 765 in UTF-8.
constexpr int kHostName = 3 * 255 + 1;

// Length of an open host file, or -1 when it cannot be had; the position is
// kept. 64 bits, so that no length is mistaken for a short one. The host
// search gives regular files only, whose length the system keeps.
int64_t filesize(std::FILE* stream) {
  struct stat st {};
  if (::fstat(::fileno(stream), &st) != 0)
    return -1;
  return st.st_size;
}

// The type character replaces the 11th character of a full name, else it is
// appended.
void applyType(char* name, char typeChar) {
  const size_t len = std::min(std::strlen(name), kEosNameLength - 1);
  name[len] = typeChar;
  name[len + 1] = '\0';
}

struct Stow {
  char inFileAmb[kNameField] = {};
  char inPath[kNameField] = {};
  char inFileName[kHostName] = {};
  char inFullName[kNameField + kHostName] = {};
  char outFileName[kNameField] = {};
  uint8_t wildProcess = 1;
  uint8_t appendFlag = 0;
  char appendChar[2] = {};
  Directory myDir{};
  Directory onDisk{}; // myDir as loaded, before this file changes it
  Block buffer{};

  int processArgs(int argc, char* argv[]) {
    if (argc < 2) {
      usage();
      return 0;
    }
    wildProcess = 1;
    if (!copyName(inFileAmb, argv[1]))
      return tooLong();
    // The directory part ends at the host's last separator.
    std::strcpy(inPath, inFileAmb);
    inPath[nameStart(inPath)] = '\0';

    for (int i = 2; i < argc; ++i) {
      const char* arg = argv[i];
      if (arg[0] == '-') {
        if (std::strlen(arg) != 4 || (arg[1] != 'T' && arg[1] != 't') || arg[2] != ':') {
          std::printf("Unrecognized argument: %s\n", arg);
          return 0;
        }
        appendFlag = 1;
        appendChar[0] = arg[3];
        continue;
      }
      if (wildProcess == 0) {
        std::printf("Unrecognized argument: %s\n", arg);
        return 0;
      }
      if (std::strpbrk(inFileAmb, "?*") != nullptr) {
        std::printf("Can't specify ADAM filename for ambiguous PC filename!\n");
        return 0;
      }
      // No EOS name holds a "/": this is a second host file, from a pattern
      // the shell expanded before STOW could see it.
      if (std::strchr(arg, '/') != nullptr) {
        std::printf("Not an ADAM filename: %s\n", arg);
        std::printf("Quote a pattern so that STOW sees it, as in: STOW '%s*'\n", inPath);
        return 0;
      }
      // An empty name is no name: a listing shows nothing for it and no
      // host name comes of it. (A derived name is never empty: host names
      // that begin with "." are not searched.)
      if (arg[0] == '\0') {
        std::printf("Not an ADAM filename: %s\n", arg);
        return 0;
      }
      if (!copyName(outFileName, arg))
        return tooLong();
      outFileName[std::min(std::strlen(outFileName), kEosNameLength)] = '\0';
      wildProcess = 0;
    }
    return 1;
  }

  static int tooLong() {
    std::fputs(kArgumentTooLong, stdout);
    return 0;
  }

  // A given name gets the type character and nothing else. A derived name is
  // the host name, or without its dots when it is too long to keep them (11
  // characters with a type character to come, 12 without); a name still
  // longer than 11 characters, as host names can be, is then cut to 11.
  int convertName(const char* in, char* out) const {
    if (wildProcess == 0) {
      if (appendFlag)
        applyType(out, appendChar[0]);
      return 0;
    }
    char work[kHostName + 1];
    const size_t inLen = std::strlen(in);
    if (inLen < (appendFlag ? kEosNameLength : kEosNameLength + 1)) {
      std::memcpy(work, in, inLen + 1);
    } else {
      char* w = work;
      for (const char* c = in; *c != '\0'; ++c)
        if (*c != '.')
          *w++ = *c;
      *w = '\0';
    }
    if (appendFlag)
      applyType(work, appendChar[0]);
    const size_t outLen = std::min(std::strlen(work), kEosNameLength);
    std::memcpy(out, work, outLen);
    out[outLen] = '\0';
    return 0;
  }

  int copyFile(std::FILE* stream) {
    std::printf("Copying %12s -> %11s ", inFileName, outFileName);
    const int64_t bytesInFile = filesize(stream);
    if (bytesInFile == -1) {
      std::printf("[Error getting DOS file size!]\n");
      return 0;
    }
    onDisk = myDir;
    const StoreResult stored =
        storeFile(myDir, onDisk, buffer, outFileName, bytesInFile, [&](Block& block, size_t want) {
          const size_t got = std::fread(block.data(), 1, want, stream);
          std::fill(block.begin() + static_cast<std::ptrdiff_t>(want), block.end(), uint8_t{0});
          // A file that shrank since it was measured is not stored short.
          if (!std::ferror(stream) && got == want)
            return true;
          const int why = std::ferror(stream) ? errno : 0;
          std::printf("[Error reading DOS file!]\n");
          if (why != 0)
            hostFailure("cannot read", inFullName, why);
          else
            std::fprintf(stderr, "STOW: cannot read %s: it is shorter than it was\n", inFullName);
          return false;
        });
    switch (stored.step) {
    case StoreResult::Stored:
      break;
    case StoreResult::Refused:
      if (stored.refusal == StoreRefusal::Overlap) {
        std::printf("[Damaged directory!]\n");
        std::fprintf(stderr, "STOW: %s not stored: %s\n", inFullName,
                     overlapText(myDir, stored.entry, blocksFor(bytesInFile)).c_str());
        return 0;
      }
      std::printf("%s\n", stored.refusal == StoreRefusal::Exists    ? "[File already exists!]"
                          : stored.refusal == StoreRefusal::NoEntry ? "[No FCB's left on ADAM disk!]"
                                                                    : "[No more room on ADAM disk!]");
      return 0;
    case StoreResult::WriteFailed:
    case StoreResult::FlushFailed: // the data did not reach the disk
      std::printf("[Error writing block: %d]\n", stored.block);
      return 0;
    case StoreResult::ReadFailed:      // said as the read failed
    case StoreResult::DirectoryFailed: // said by the directory store
      return 0;
    }
    std::printf("[OK]\n");
    return 1;
  }
};

} // namespace

int main(int argc, char* argv[]) {
  setDriveAccess(DriveAccess::ReadWrite);
  Stow stow;
  if (!stow.processArgs(argc, argv))
    return kExitUsage;
  const char* pattern = stow.inFileAmb + std::strlen(stow.inPath);
  const std::vector<std::string> matches = findHostFiles(stow.inPath, pattern);
  if (matches.empty()) {
    std::fprintf(stderr, "No files match: %s\n", stow.inFileAmb);
    return kExitFailure;
  }
  // The directory is loaded afresh for every file, so that each one sees it
  // as the one before left it.
  int status = kExitOk;
  for (const std::string& found : matches) {
    std::snprintf(stow.inFileName, sizeof stow.inFileName, "%s", found.c_str());
    stow.convertName(stow.inFileName, stow.outFileName);
    std::snprintf(stow.inFullName, sizeof stow.inFullName, "%s%s", stow.inPath, stow.inFileName);
    // A pattern over the image's own folder matches the image too: copying
    // it onto itself is never meant.
    if (isDriveImage(stow.inFullName)) {
      std::fprintf(stderr, "STOW: %s is the image itself; not stored\n", stow.inFullName);
      status = kExitFailure;
      continue;
    }
    InputFile in = openInput(stow.inFullName);
    if (!in) {
      const int why = errno;
      std::printf("Can't find PC file: %s\n", stow.inFullName);
      hostFailure("cannot open", stow.inFullName, why);
      return kExitFailure;
    }
    if (!readDirectory(stow.myDir, stow.buffer, DirReport::Detailed))
      return kExitFailure;
    if (!stow.copyFile(in.get()))
      return kExitFailure;
  }
  return status;
}

const Tool tool{"STOW", version, usage, main, kDriveEnvironment};

} // namespace eos::stow
