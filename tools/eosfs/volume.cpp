#include "volume.h"

#include "filestore.h"
#include "readblk.h"
#include "sector.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace eos::eosfs {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A "%" at i would be read as the start of an escape.
bool readsAsEscape(std::string_view s, size_t i) {
  if (i + 1 < s.size() && s[i + 1] == '~')
    return true;
  return i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
}

std::string escape(std::string_view chars) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < chars.size(); ++i) {
    const auto c = static_cast<unsigned char>(chars[i]);
    if (c == '\0' || c == '/' || (c == '%' && readsAsEscape(chars, i))) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out == "." || out == "..")
    out = out.size() == 1 ? "%2E" : "%2E%2E";
  return out;
}

// Two entries whose names and status bytes share a sector.
bool sameSector(int a, int b) { return a / kFcbsPerBlock == b / kFcbsPerBlock && statusHalf(a) == statusHalf(b); }

bool straddles(int entry) { return entry % kFcbsPerBlock == kStraddlingEntry; }

bool validDate(const std::array<uint8_t, 3>& d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d[0] > 99 || d[1] < 1 || d[1] > 12 || d[2] < 1)
    return false;
  const int year = 1900 + d[0];
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return d[2] <= days[d[1] - 1] + (d[1] == 2 && leap ? 1 : 0);
}

// The loaded directory of one operation, with the lock it holds.
struct Loaded {
  explicit Loaded(DriveAccess access) : session(access) {
    ok = readDirectory(dir, buffer, DirReport::Silent) == 1;
    onDisk = dir;
  }
  DriveSession session;
  Directory dir{};
  Directory onDisk{};
  Block buffer{};
  bool ok = false;

  // Stores dir, ordered against what the image holds now; then that is dir.
  bool store() {
    if (!writeDirectory(dir, buffer, &onDisk))
      return false;
    onDisk = dir;
    return true;
  }
};

// The EOS date of an entry, where it is valid, at local midnight.
void dateOf(const EOS_FCB& fcb, FileInfo& f) {
  if (!validDate(fcb.date))
    return;
  std::tm day{};
  day.tm_year = fcb.date[0];
  day.tm_mon = fcb.date[1] - 1;
  day.tm_mday = fcb.date[2];
  day.tm_isdst = -1;
  f.hasDate = true;
  f.date = std::mktime(&day);
}

// The listed files, their dates not yet filled in: a lookup needs one.
std::vector<FileInfo> listing(const Directory& dir) {
  std::vector<FileInfo> files;
  std::set<std::string> seen;
  const int hole = findFreeSpace(dir);
  for (int i = 3; i < hole; ++i) {
    const EOS_FCB& fcb = dir[i];
    if (fcb.isDeleted())
      continue;
    FileInfo f;
    f.name = escape(nameChars(fcb.fileName));
    if (f.name.empty() || !seen.insert(f.name).second)
      f.name += "%~" + std::to_string(i);
    f.entry = i;
    f.size = fileBytes(fcb);
    f.blocksAllocated = fcb.blocksAllocated;
    f.isProtected = isProtected(fcb);
    files.push_back(f);
  }
  return files;
}

// The listed file a host name stands for; -ENOENT when there is none.
int find(const Directory& dir, const std::string& host, FileInfo& info) {
  for (const FileInfo& f : listing(dir)) {
    if (f.name == host) {
      info = f;
      dateOf(dir[f.entry], info);
      return 0;
    }
  }
  return -ENOENT;
}

// The EOS name a new file or a new name would have; 0 or an error. Only a
// host name written as the folder would show it is taken ("A%41" would be
// listed as "AA", and could not be found again under the name it was made
// with).
int newName(const std::string& host, std::string& name) {
  int entry = -1;
  if (!eosName(host, name, entry) || entry >= 0 || name.empty() || escape(name) != host)
    return -EINVAL;
  if (name.size() > kNameSize - 1)
    return -ENAMETOOLONG;
  return 0;
}

// The listed file a change is for, when it may be changed; 0 or an error.
int changeable(const Loaded& v, const std::string& host, FileInfo& f) {
  if (!v.ok)
    return -EIO;
  if (int err = find(v.dir, host, f))
    return err;
  return f.isProtected ? -EPERM : 0;
}

int refusal(StoreRefusal why) { return why == StoreRefusal::Exists ? -EEXIST : -ENOSPC; }

// The bytes of data, a block at a time, as storeFile asks for them.
BlockSource from(const std::string& data) {
  size_t at = 0;
  return [&data, at](Block& block, size_t want) mutable {
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), want, block.begin());
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(want), block.end(), uint8_t{0});
    at += want;
    return true;
  };
}

// Replaces the file at entry k with data. The new bytes go to new blocks,
// found by STOW's rules, and are on the disk before the directory changes;
// then entry k alone switches to them, in one sector write, so that the old
// file or the new one is listed whatever the image keeps. Before that
// switch the new blocks are taken from where they were (a deleted entry's
// run is set to none, the free space shrinks); after it the old blocks are
// given back as a deleted entry. Between the steps blocks may belong to no
// entry, never to two.
int replace(Loaded& v, int k, const std::string& name, const std::string& data) {
  Directory& dir = v.dir;
  const int64_t need = blocksFor(static_cast<int64_t>(data.size()));
  int entry = 0;
  const StoreRefusal why = findEmptyFCB(dir, name, need, entry, k);
  if (why != StoreRefusal::None)
    return refusal(why);
  const auto blocks = static_cast<uint16_t>(need);
  const EOS_FCB old = dir[k];
  const bool fromFree = dir[entry].isFreeSpace();
  const EOS_FCB source = dir[entry];
  if (writeData(source, static_cast<int64_t>(data.size()), v.buffer, from(data)).step != StoreResult::Stored)
    return -EIO;
  if (fromFree) {
    dir[entry].startBlock += blocks;
    dir[entry].blocksAllocated = static_cast<uint16_t>(dir[entry].blocksAllocated - blocks);
  } else {
    dir[entry].blocksAllocated = 0;
  }
  if (!v.store())
    return -EIO;
  fillEntry(dir[k], name, static_cast<int64_t>(data.size()), blocks);
  dir[k].startBlock = source.startBlock;
  dir[k].blocksAllocated = fromFree ? blocks : source.blocksAllocated;
  if (!v.store())
    return -EIO;
  if (old.blocksAllocated == 0)
    return 0;
  // The old run becomes a deleted entry: the one the blocks came from, or
  // one in the free-space entry's slot, which moves down (STOW's rules made
  // sure that it can).
  const int home = fromFree ? findFreeSpace(dir) : entry;
  if (fromFree)
    dir[home + 1] = dir[home];
  dir[home] = old;
  dir[home].status = static_cast<uint8_t>(old.status | kDeleted);
  return v.store() ? 0 : -EIO;
}

// Replaces the file at entry k, in one write where the entry allows it.
// Entry 19 of a block keeps its run's fields in both sectors, so it cannot
// switch in one write: the new file is stored beside it, and the old one
// then deleted; a stop between the two leaves both listed.
int replaceEntry(Loaded& v, int k, const std::string& name, const std::string& data) {
  if (!straddles(k))
    return replace(v, k, name, data);
  const StoreResult stored =
      storeFile(v.dir, v.onDisk, v.buffer, name, static_cast<int64_t>(data.size()), from(data), k);
  if (stored.step == StoreResult::Refused)
    return refusal(stored.refusal);
  if (stored.step != StoreResult::Stored)
    return -EIO;
  v.onDisk = v.dir;
  deleteEntry(v.dir, k);
  return v.store() ? 0 : -EIO;
}

// The bytes of the file at an entry, as FETCH copies them.
int readEntry(Loaded& v, int entry, std::string& data) {
  const EOS_FCB& fcb = v.dir[entry];
  data.clear();
  for (uint32_t i = 0; i < fcb.blocksUsed; ++i) {
    if (readBlock(fileBlock(fcb, i), v.buffer) != 0)
      return -EIO;
    data.append(v.buffer.begin(), v.buffer.begin() + static_cast<std::ptrdiff_t>(bytesInBlock(fcb, i)));
  }
  return 0;
}

} // namespace

std::string hostName(const std::array<uint8_t, kNameSize>& fileName) { return escape(nameChars(fileName)); }

bool eosName(const std::string& host, std::string& name, int& entry) {
  name.clear();
  entry = -1;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && isHex(host[i + 1]) && isHex(host[i + 2])) {
      name += static_cast<char>(hexValue(host[i + 1]) * 16 + hexValue(host[i + 2]));
      i += 2;
    } else if (host[i] == '%' && i + 1 < host.size() && host[i + 1] == '~') {
      const std::string digits = host.substr(i + 2);
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
      entry = std::stoi(digits);
      break;
    } else {
      name += host[i];
    }
  }
  return name.find(static_cast<char>(kNameEnd)) == std::string::npos;
}

int Volume::check() {
  DriveSession session(DriveAccess::ReadOnly);
  Directory dir{};
  Block buffer{};
  return readDirectory(dir, buffer, DirReport::Detailed) == 1 ? 0 : -EIO;
}

int Volume::list(std::vector<FileInfo>& files) {
  Loaded v(DriveAccess::ReadOnly);
  if (!v.ok)
    return -EIO;
  files = listing(v.dir);
  for (FileInfo& f : files)
    dateOf(v.dir[f.entry], f);
  return 0;
}

int Volume::lookup(const std::string& host, FileInfo& info) {
  Loaded v(DriveAccess::ReadOnly);
  if (!v.ok)
    return -EIO;
  return find(v.dir, host, info);
}

int Volume::read(const std::string& host, std::string& data) {
  Loaded v(DriveAccess::ReadOnly);
  FileInfo f;
  if (!v.ok)
    return -EIO;
  if (int err = find(v.dir, host, f))
    return err;
  return readEntry(v, f.entry, data);
}

int Volume::canCreate(const std::string& host) {
  std::string name;
  if (int err = newName(host, name))
    return err;
  if (readOnly_)
    return -EROFS;
  Loaded v(DriveAccess::ReadOnly);
  if (!v.ok)
    return -EIO;
  return findFile(v.dir, name) >= 3 ? -EEXIST : 0;
}

int Volume::write(const std::string& host, const std::string& data) {
  if (readOnly_)
    return -EROFS;
  Loaded v(DriveAccess::ReadWrite);
  if (!v.ok)
    return -EIO;
  FileInfo f;
  if (find(v.dir, host, f) == 0) {
    if (f.isProtected)
      return -EPERM;
    return replaceEntry(v, f.entry, std::string(nameChars(v.dir[f.entry].fileName)), data);
  }
  std::string name;
  if (int err = newName(host, name))
    return err;
  const StoreResult stored = storeFile(v.dir, v.onDisk, v.buffer, name, static_cast<int64_t>(data.size()), from(data));
  if (stored.step == StoreResult::Refused)
    return refusal(stored.refusal);
  return stored.step == StoreResult::Stored ? 0 : -EIO;
}

int Volume::remove(const std::string& host) {
  if (readOnly_)
    return -EROFS;
  Loaded v(DriveAccess::ReadWrite);
  FileInfo f;
  if (int err = changeable(v, host, f))
    return err;
  deleteEntry(v.dir, f.entry);
  return v.store() ? 0 : -EIO;
}

int Volume::rename(const std::string& from, const std::string& to) {
  if (readOnly_)
    return -EROFS;
  std::string name;
  if (int err = newName(to, name))
    return err;
  Loaded v(DriveAccess::ReadWrite);
  FileInfo f;
  if (int err = changeable(v, from, f))
    return err;
  const int target = findFile(v.dir, name);
  if (target >= 3 && target != f.entry) {
    if (isProtected(v.dir[target]))
      return -EPERM;
    // In one sector, deleting the target (as ERASE does) and renaming the
    // source are one write.
    if (sameSector(target, f.entry) && !v.dir[target + 1].isFreeSpace()) {
      deleteEntry(v.dir, target);
      setName(v.dir[f.entry].fileName, name.data(), name.size());
      return v.store() ? 0 : -EIO;
    }
    // Else the target is replaced by a copy of the source, switched in one
    // write, and the source then deleted: a stop between leaves both. With
    // no room for the copy, the target is deleted first and a stop between
    // leaves the source under its old name.
    std::string data;
    if (int err = readEntry(v, f.entry, data))
      return err;
    const int err = replaceEntry(v, target, name, data);
    if (err == 0) {
      deleteEntry(v.dir, f.entry);
      return v.store() ? 0 : -EIO;
    }
    if (err != -ENOSPC)
      return err;
    deleteEntry(v.dir, target);
    if (!v.store())
      return -EIO;
  }
  setName(v.dir[f.entry].fileName, name.data(), name.size());
  return v.store() ? 0 : -EIO;
}

int Volume::statfs(uint64_t& blocks, uint64_t& freeBlocks, uint64_t& entries, uint64_t& freeEntries) {
  Loaded v(DriveAccess::ReadOnly);
  if (!v.ok)
    return -EIO;
  const int hole = findFreeSpace(v.dir);
  const int slots = kFcbsPerBlock * std::min(v.dir[0].status & 0x7F, kMaxDirBlocks);
  blocks = v.dir[0].blocksAllocated;
  freeBlocks = v.dir[hole].blocksAllocated;
  entries = static_cast<uint64_t>(slots - 3);
  freeEntries = static_cast<uint64_t>(std::max(slots - 1 - hole, 0));
  return 0;
}

} // namespace eos::eosfs
