// The EOS volume in drive 0 as eosfs shows it: one flat folder of the files
// the directory lists, each read, stored, removed and renamed by the rules
// the programs use. Every operation locks the image for its own length
// (shared to read, exclusive to change). The directory loaded by one is used
// again by the next while the image is unchanged, and loaded anew when it is
// not, so each operation sees the volume as it is then.
#pragma once

#include "eosdir.h"
#include "sector.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace eos::eosfs {

// The most an entry can hold: its block counts are 16 bits.
constexpr int64_t kMaxFileBytes = int64_t{0xFFFF} * kBlockSize;

// A file as the folder shows it.
struct FileInfo {
  std::string name; // its host name
  int entry = 0;    // its directory entry
  int64_t size = 0; // bytes, as FETCH copies them
  uint16_t blocksAllocated = 0;
  bool isProtected = false; // a system or locked entry: it may not be changed
  // Its modification time: its EOS date at local midnight where the date is
  // valid; otherwise when the mount first saw the file as it is, which is
  // the image's time for the files listed when the mount starts.
  std::time_t time = 0;
};

// Host names. A file's host name is its EOS name as stored, type character
// included, with these escapes:
// - "%XX" (two hex digits) for a byte a host name cannot hold: "/" and NUL;
//   for a "%" that would read as an escape; and for the dots of a name "."
//   or "..";
// - a suffix "%~N", N the entry's index, for a name that is empty or that an
//   earlier listed entry already shows (duplicates on a damaged volume).
// Any other "%" stands for itself.
std::string hostName(const std::array<uint8_t, kNameSize>& fileName);

// The EOS name (its characters, before the 0x03) that a host name stands
// for, and the entry a "%~N" suffix names (-1 when there is none). False
// when the host name stands for no EOS name: one holding 0x03.
bool eosName(const std::string& host, std::string& name, int& entry);

// The EOS name a new file or a new name would have; 0, -ENAMETOOLONG past
// 11 characters, or -EINVAL for a host name that is not written as the
// folder would show that name ("A%41" would be listed as "AA").
int newName(const std::string& host, std::string& name);

// 0 or a negative errno value, as FUSE takes them.
class Volume {
public:
  // The volume in drive 0; with readOnly, every change gives EROFS.
  explicit Volume(bool readOnly);
  bool readOnly() const { return readOnly_; }

  // Loads the directory, telling why it cannot be loaded as the programs do
  // ("Not an EOS directory!", say): -EIO then.
  int check();
  // The files listed: entries 3 up to the free-space entry, not deleted.
  int list(std::vector<FileInfo>& files);
  // Their host names alone.
  int names(std::vector<std::string>& names);
  int lookup(const std::string& host, FileInfo& info);
  // A file's bytes, as FETCH copies them, and what lookup tells of it;
  // -EIO when a block cannot be read.
  int read(const std::string& host, std::string& data, FileInfo* info = nullptr);
  // What a file not stored yet will take: its bytes, and whether it will
  // replace a listed file (which takes the free space first).
  struct Claim {
    int64_t bytes = 0;
    bool replacing = false;
  };
  // Whether a store of `bytes` bytes would find room by STOW's rules (a
  // deleted entry that fits, else the free space; a replacement the other
  // way round) once files not stored yet have taken what they will take
  // (`claims`): 0, -ENOSPC, -EIO for a damaged directory (said on standard
  // error), or -EFBIG past what an entry can hold. A file written over
  // needs the room beside its old blocks, which it keeps until it switches.
  int room(const Claim& asked, const std::vector<Claim>& claims);
  // Checks that a new file may have this name and would find an entry:
  // -ENAMETOOLONG past 11 characters, -EINVAL for a name no EOS name can
  // be, -EEXIST when it is listed, -ENOSPC.
  int canCreate(const std::string& host, const std::vector<Claim>& claims = {});
  // Stores the bytes under the name: as STOW stores a new file; an existing
  // one is replaced, its entry switched to the new blocks in one directory
  // write. -ENOSPC when no entry or room is left, -EPERM for a protected
  // file. A refusal writes nothing.
  int write(const std::string& host, const std::string& data);
  // As ERASE deletes: -EPERM for a protected entry.
  int remove(const std::string& host);
  // The name changed in place; an existing target is deleted as ERASE
  // deletes it.
  int rename(const std::string& from, const std::string& to);
  // The volume's blocks and its free blocks, 1024 bytes each, and the
  // directory's entries and those still free.
  int statfs(uint64_t& blocks, uint64_t& freeBlocks, uint64_t& entries, uint64_t& freeEntries);
  // The image's own modification time, as the last operation found it.
  std::time_t imageTime() const { return imageTime_; }

  // The directory a change writes, and what the image holds meanwhile.
  struct Change;

private:
  int load(const DriveSession& session);
  void rebuild();
  const FileInfo* find(const std::string& host);
  // The listed file a host name stands for, in an operation: nullptr, with
  // the error, when the directory cannot be had or there is none.
  const FileInfo* found(const DriveSession& session, const std::string& host, int& err);
  FileInfo dated(const FileInfo& f);
  int finish(const Change& change, int err);

  bool readOnly_;
  bool loaded_ = false;
  Directory dir_{};
  Block buffer_{};
  std::time_t imageTime_ = 0;
  std::vector<FileInfo> files_;                    // in directory order
  std::unordered_map<std::string_view, size_t> byName_; // host name in files_ to its index
  std::map<uint32_t, std::time_t> midnights_;      // EOS dates worked out, by their bytes
  // Each listed file's entry as the mount last saw it, and since when.
  struct Seen {
    EOS_FCB fcb;
    std::time_t since = 0;
  };
  std::unordered_map<std::string, Seen> seen_;
  bool listedOnce_ = false;
};

} // namespace eos::eosfs
