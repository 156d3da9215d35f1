#include "fetch.h"

#include "filestore.h"
#include "hostfile.h"
#include "hostpath.h"
#include "readblk.h"
#include "sector.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace eos::fetch {

namespace {

constexpr const char* version = "v1.00";

void usage() {
  std::printf("FETCH %s - %s\n\n", version, kAttribution);
  std::printf("Usage: FETCH <source ADAM file or *> [destination PC file]\n");
  std::printf("If ADAM source is wildcard (*) then PC file spec may not exist.\n\n");
}

// Besides letters and digits, the characters a DOS file name may hold.
constexpr char dosFileChars[] = "_^$~!#%&-{}()@'`";

// A folder, a slash and a name, each of at most 254 characters.
constexpr size_t kHostPath = 2 * kNameField;

// The name's character at i; the end of the field counts as its 0x03.
uint8_t nameChar(const NameField& name, size_t i) { return i < name.size() ? name[i] : kNameEnd; }

struct Fetch {
  char inFileName[kNameField]{};
  char outFileName[kNameField]{};
  uint8_t needName = 1;
  Directory myDir{};
  Block buffer{};
  // Where the next search starts, kept from one search to the next so that
  // "*" visits each entry once; entries 0 to 2 are the volume, BOOT and
  // DIRECTORY, never copied.
  int16_t lastFCB = 3;
  // The destination when it is a folder: the files go into it under their
  // derived names, as cp copies into a folder.
  char folder[kNameField]{};

  int16_t processArgs(int argc, char* argv[]) {
    if (argc < 2 || argc > 3) {
      usage();
      return 0;
    }
    if (!copyName(inFileName, argv[1])) {
      std::fputs(kArgumentTooLong, stdout);
      return 0;
    }
    if (argc == 3) {
      if (!copyName(outFileName, argv[2])) {
        std::fputs(kArgumentTooLong, stdout);
        return 0;
      }
      needName = 0;
      if (std::strcmp(inFileName, "*") == 0) {
        std::printf("Can't specify DOS filename with ADAM wildcard.\n");
        return 0;
      }
    }
    return 1;
  }

  // The next entry from lastFCB on that inFileName selects ("*": any entry
  // not deleted); lastFCB then lies just past it. A name selects the entry
  // it equals, else the first whose name agrees with it as far as the
  // shorter of the two goes, so that README.TXT is never taken for an
  // earlier README; an entry whose name is empty is no name, and agrees with
  // no other. The free-space entry ends the directory.
  int16_t findFCB(const char* inFileName, EOS_FCB& myFCB) {
    const bool all = std::strcmp(inFileName, "*") == 0;
    int16_t found = -1;
    for (; lastFCB < kDirEntries && !myDir[lastFCB].isFreeSpace(); ++lastFCB) {
      const EOS_FCB& fcb = myDir[lastFCB];
      if (fcb.isDeleted())
        continue;
      const std::string_view name = nameChars(fcb.fileName);
      if (all || name == inFileName) {
        found = lastFCB;
        break;
      }
      if (found < 0 && !name.empty() && cmpString(inFileName, fcb.fileName))
        found = lastFCB;
    }
    if (found < 0)
      return 0;
    myFCB = myDir[found];
    lastFCB = static_cast<int16_t>(found + 1);
    return 1;
  }

  // Writes blocksUsed blocks from startBlock, the last one only up to
  // bytesInLastBlock, and makes the file and its name stable before telling
  // "[OK]". A failed flush of its directory fails the copy too, although
  // the complete file is then in place.
  int16_t copyFile(const EOS_FCB& myFCB, AtomicFile& outFileP, const char* target) {
    const auto writeFailed = [target] {
      const int why = errno;
      std::printf("[Error writing DOS file]\n");
      hostFailure("cannot write", target, why);
      return 0;
    };
    for (uint32_t i = 0; i < myFCB.blocksUsed; ++i) {
      const int16_t blockNum = fileBlock(myFCB, i);
      if (readBlock(blockNum, buffer) != 0) {
        std::printf("[Error reading block %d]\n", blockNum);
        return 0;
      }
      if (!outFileP.write(buffer.data(), bytesInBlock(myFCB, i)))
        return writeFailed();
    }
    if (!outFileP.commit())
      return writeFailed();
    std::printf("[OK]\n");
    return 1;
  }

  // The path the progress line shows: outFileName, inside `folder` when the
  // destination is one. The file it names: DOS drops the trailing dot of a
  // derived name (ABCDEFGH. is the file ABCDEFGH); a name typed by the user
  // stays.
  void hostName(char (&shown)[kHostPath], char (&target)[kHostPath]) const {
    const size_t folderLen = std::strlen(folder);
    const char* slash = folderLen > 0 && nameStart(folder) != folderLen ? "/" : "";
    std::snprintf(shown, sizeof shown, "%s%s%s", folder, slash, outFileName);
    std::memcpy(target, shown, sizeof target);
    const size_t len = std::strlen(target);
    if (needName == 1 && len > 0 && target[len - 1] == '.')
      target[len - 1] = '\0';
  }

  int run() {
    if (!readDirectory(myDir, buffer, DirReport::Brief))
      return kExitFailure;
    EOS_FCB myFCB;
    if (!findFCB(inFileName, myFCB)) {
      std::printf("File not found\n");
      return kExitFailure;
    }
    // Into a folder the name is derived, as without a destination.
    struct stat st {};
    if (needName == 0 && ::stat(outFileName, &st) == 0 && S_ISDIR(st.st_mode)) {
      std::memcpy(folder, outFileName, sizeof folder);
      needName = 1;
    }
    // One for all the files, so that the folder they go to is opened once.
    AtomicFile outFile;
    // The files this run wrote, by identity: two EOS names can make
    // one host name (README.TXTA and README.TXTH), and the second must not
    // replace the first.
    std::set<FileId> written;
    int status = kExitOk;
    do {
      char tempFileName[kNameField];
      eos2c(myFCB.fileName, tempFileName);
      if (needName == 1) {
        convertName(myFCB.fileName, outFileName);
        // A name with no character a host name keeps makes no file of its
        // own (it would name the folder itself): the entry is passed over.
        if (std::strcmp(outFileName, "") == 0 || std::strcmp(outFileName, ".") == 0) {
          const int entry = lastFCB - 1;
          if (tempFileName[0] == '\0')
            std::fprintf(stderr, "FETCH: entry %d has an empty name; not copied\n", entry);
          else
            std::fprintf(stderr, "FETCH: entry %d (%s) makes no host name; not copied\n", entry, tempFileName);
          status = kExitFailure;
          continue;
        }
        // Nor a hidden file: a name with no character a host name keeps
        // before its dot (日本.TXT makes .TXT), which two such names would
        // share. The user names it.
        if (outFileName[0] == '.') {
          std::fprintf(stderr,
                       "FETCH: entry %d (%s) makes the host name %s, which would be hidden; not copied; "
                       "FETCH \"%s\" NEWNAME copies it under a name of your choice\n",
                       lastFCB - 1, tempFileName, outFileName, tempFileName);
          status = kExitFailure;
          continue;
        }
      }
      char shown[kHostPath];
      char target[kHostPath];
      hostName(shown, target);
      std::printf("Copying %11s -> %12s ", tempFileName, shown);
      // A target this run already wrote, or the image itself, is refused and
      // the run goes on with the next file.
      const char* refusal = nullptr;
      FileId id;
      const bool exists = fileIdOf(target, id);
      if (exists && isDriveImage(id))
        refusal = "is the image itself";
      else if (exists && written.count(id) != 0)
        refusal = "was written by this run already";
      if (refusal != nullptr) {
        std::printf("[Can't open DOS file]\n");
        std::fprintf(stderr, "FETCH: %s %s; %s not copied\n", target, refusal, tempFileName);
        status = kExitFailure;
        continue;
      }
      if (!outFile.create(target)) {
        const int why = errno;
        std::printf("[Can't open DOS file]\n");
        hostFailure("cannot create", target, why);
        return kExitFailure;
      }
      // On failure outFile removes its temporary file as it goes.
      if (!copyFile(myFCB, outFile, target))
        return kExitFailure;
      if (fileIdOf(target, id))
        written.insert(id);
    } while (std::strcmp(inFileName, "*") == 0 && findFCB(inFileName, myFCB));
    return status;
  }
};

} // namespace

int16_t cmpString(const char* cString, const NameField& aString) {
  for (size_t i = 0;; ++i) {
    if (cString[i] == '\0' || nameChar(aString, i) == kNameEnd)
      return 1;
    if (static_cast<uint8_t>(cString[i]) != aString[i])
      return 0;
  }
}

int16_t convertName(const NameField& in, char (&out)[kNameField]) {
  size_t i = 0;
  size_t o = 0;
  for (int looked = 0; looked < 8; ++looked) {
    const uint8_t c = nameChar(in, i++);
    if (c == kNameEnd) {
      out[o] = '\0';
      return 0;
    }
    if (c == '.')
      break;
    if (isDosFileChar(c))
      out[o++] = static_cast<char>(c);
  }
  out[o++] = '.';
  for (int looked = 0; looked < 3; ++looked) {
    const uint8_t c = nameChar(in, i++);
    if (c == kNameEnd)
      break;
    if (isDosFileChar(c))
      out[o++] = static_cast<char>(c);
  }
  out[o] = '\0';
  return 0;
}

int16_t isDosFileChar(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
    return 1;
  // Not strchr: it would find the string end for a NUL byte.
  return std::memchr(dosFileChars, c, sizeof dosFileChars - 1) != nullptr;
}

int16_t eos2c(const NameField& s1, char (&s2)[kNameField]) {
  const std::string_view chars = nameChars(s1);
  std::memcpy(s2, chars.data(), chars.size());
  s2[chars.size()] = '\0';
  return 0;
}

int main(int argc, char* argv[]) {
  Fetch fetch;
  if (!fetch.processArgs(argc, argv))
    return kExitUsage;
  return fetch.run();
}

const Tool tool{"FETCH", version, usage, main, kDriveEnvironment};

} // namespace eos::fetch
