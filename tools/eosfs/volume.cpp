#include "volume.h"

#include "filestore.h"
#include "readblk.h"
#include "sector.h"
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>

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
  // Most names need no escape.
  if (chars != "." && chars != ".." &&
      std::none_of(chars.begin(), chars.end(), [](char c) { return c == '\0' || c == '/' || c == '%'; }))
    return std::string(chars);
  std::string out;
  out.reserve(chars.size() * 3);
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

// A directory that lists the same files as another: the same entries up to
// and including the free-space entry, which is all that readers look at.
bool sameListing(const Directory& a, const Directory& b) {
  const int hole = findFreeSpace(a);
  return hole == findFreeSpace(b) && std::equal(a.begin(), a.begin() + hole + 1, b.begin());
}

// A refused store's error. A free space that takes in what the volume
// holds is a damaged directory, told on standard error as STOW tells it,
// with the file's name where there is one.
int refusal(const Directory& dir, StoreRefusal why, int entry, const std::string& name, int64_t bytes) {
  if (why == StoreRefusal::Overlap) {
    const std::string why = overlapText(dir, entry, blocksFor(bytes));
    if (name.empty())
      std::fprintf(stderr, "%s: cannot store: %s\n", programName(), why.c_str());
    else
      std::fprintf(stderr, "%s: %s not stored: %s\n", programName(), name.c_str(), why.c_str());
    return -EIO;
  }
  return why == StoreRefusal::Exists ? -EEXIST : -ENOSPC;
}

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

} // namespace

struct Volume::Change {
  Directory dir;     // as the change makes it
  Directory onDisk;  // as the image holds it
  Block& buffer;
  bool known = true; // onDisk is what the image holds: no directory write failed

  // Stores dir, ordered against what the image holds now; then that is dir.
  bool store() {
    if (!writeDirectory(dir, buffer, &onDisk)) {
      known = false;
      return false;
    }
    onDisk = dir;
    return true;
  }
};

namespace {

using Change = Volume::Change;

// Replaces the file at entry k with data. The new bytes go to new blocks,
// found by STOW's rules, and are on the disk before the directory changes;
// then entry k alone switches to them, in one sector write, so that the old
// file or the new one is listed whatever the image keeps. Before that
// switch the new blocks are taken from where they were (a deleted entry's
// run is set to none, the free space shrinks); after it the old blocks are
// given back as a deleted entry. Between the steps blocks may belong to no
// entry, never to two.
int replace(Change& c, int k, const std::string& name, const std::string& data) {
  Directory& dir = c.dir;
  const int64_t need = blocksFor(static_cast<int64_t>(data.size()));
  int entry = 0;
  const StoreRefusal why = findEmptyFCB(dir, name, need, entry, k);
  if (why != StoreRefusal::None)
    return refusal(dir, why, entry, name, static_cast<int64_t>(data.size()));
  const auto blocks = static_cast<uint16_t>(need);
  const EOS_FCB old = dir[k];
  const bool fromFree = dir[entry].isFreeSpace();
  const EOS_FCB source = dir[entry];
  if (writeData(source, static_cast<int64_t>(data.size()), c.buffer, from(data)).step != StoreResult::Stored)
    return -EIO;
  if (fromFree) {
    dir[entry].startBlock += blocks;
    dir[entry].blocksAllocated = static_cast<uint16_t>(dir[entry].blocksAllocated - blocks);
  } else {
    dir[entry].blocksAllocated = 0;
  }
  if (!c.store())
    return -EIO;
  fillEntry(dir[k], name, static_cast<int64_t>(data.size()), blocks);
  dir[k].startBlock = source.startBlock;
  dir[k].blocksAllocated = fromFree ? blocks : source.blocksAllocated;
  if (!c.store())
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
  return c.store() ? 0 : -EIO;
}

// A new file stored as STOW stores it; `except` as for findEmptyFCB.
int storeNew(Change& c, const std::string& name, const std::string& data, int except = -1) {
  const StoreResult stored =
      storeFile(c.dir, c.onDisk, c.buffer, name, static_cast<int64_t>(data.size()), from(data), except);
  if (stored.step == StoreResult::Refused)
    return refusal(c.dir, stored.refusal, stored.entry, name, static_cast<int64_t>(data.size()));
  if (stored.step == StoreResult::DirectoryFailed)
    c.known = false;
  if (stored.step != StoreResult::Stored)
    return -EIO;
  c.onDisk = c.dir;
  return 0;
}

// Replaces the file at entry k, in one write where the entry allows it.
// Entry 19 of a block keeps its run's fields in both sectors, so it cannot
// switch in one write: the new file is stored beside it, and the old one
// then deleted; a stop between the two leaves both listed.
int replaceEntry(Change& c, int k, const std::string& name, const std::string& data) {
  if (!straddles(k))
    return replace(c, k, name, data);
  if (int err = storeNew(c, name, data, k))
    return err;
  deleteEntry(c.dir, k);
  return c.store() ? 0 : -EIO;
}

// The bytes of the file at an entry, as FETCH copies them.
int readEntry(const EOS_FCB& fcb, Block& buffer, std::string& data) {
  data.clear();
  data.reserve(static_cast<size_t>(fileBytes(fcb)));
  for (uint32_t i = 0; i < fcb.blocksUsed; ++i) {
    if (readBlock(fileBlock(fcb, i), buffer) != 0)
      return -EIO;
    data.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytesInBlock(fcb, i)));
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

int newName(const std::string& host, std::string& name) {
  int entry = -1;
  if (!eosName(host, name, entry) || entry >= 0 || name.empty() || escape(name) != host)
    return -EINVAL;
  if (name.size() > kNameSize - 1)
    return -ENAMETOOLONG;
  return 0;
}

Volume::Volume(bool readOnly) : readOnly_(readOnly) {
  setDriveAccess(readOnly ? DriveAccess::ReadOnly : DriveAccess::ReadWrite);
}

// The directory for an operation that holds the drive: the one loaded
// before while the image is unchanged, else loaded now.
int Volume::load(const DriveSession& session) {
  const DriveHold& hold = session.hold();
  if (hold.status != kStatusOk) {
    loaded_ = false;
    return -EIO;
  }
  imageTime_ = hold.modified;
  if (loaded_ && hold.unchanged)
    return 0;
  Directory fresh{};
  if (readDirectory(fresh, buffer_, DirReport::Silent) != 1) {
    loaded_ = false;
    return -EIO;
  }
  // A change of time alone (the image touched, or written with the same
  // bytes) keeps the listing.
  if (!loaded_ || !sameListing(fresh, dir_)) {
    dir_ = fresh;
    rebuild();
  }
  loaded_ = true;
  return 0;
}

// The listing and its index by host name, from dir_; dates are worked out
// when asked for. A file keeps its time while its entry is as it was, under
// its name or, renamed, under another; a file new or changed has it from
// now, and those listed when the mount starts from the image's time.
void Volume::rebuild() {
  const std::time_t now = listedOnce_ ? std::time(nullptr) : imageTime_;
  listedOnce_ = true;
  std::unordered_map<std::string, Seen> before = std::move(seen_);
  seen_.clear();
  // A renamed file is found by its entry's other fields.
  const auto unnamed = [](EOS_FCB fcb) {
    fcb.fileName = {};
    return fcb;
  };
  const auto since = [&](const std::string& name, const EOS_FCB& fcb) {
    if (const auto it = before.find(name); it != before.end() && it->second.fcb == fcb)
      return it->second.since;
    for (const auto& [other, was] : before)
      if (unnamed(was.fcb) == unnamed(fcb) && seen_.count(other) == 0)
        return was.since;
    return now;
  };
  files_.clear();
  byName_.clear();
  const int hole = findFreeSpace(dir_);
  // The index keys are the names in files_, which must not move.
  files_.reserve(static_cast<size_t>(std::max(hole, 0)));
  byName_.reserve(files_.capacity());
  for (int i = 3; i < hole; ++i) {
    const EOS_FCB& fcb = dir_[i];
    if (fcb.isDeleted())
      continue;
    FileInfo f;
    f.name = escape(nameChars(fcb.fileName));
    if (f.name.empty() || byName_.count(f.name) != 0)
      f.name += "%~" + std::to_string(i);
    f.entry = i;
    f.size = fileBytes(fcb);
    f.blocksAllocated = fcb.blocksAllocated;
    f.isProtected = isProtected(fcb);
    f.time = since(f.name, fcb);
    seen_[f.name] = {fcb, f.time};
    files_.push_back(std::move(f));
    byName_.emplace(files_.back().name, files_.size() - 1);
  }
}

const FileInfo* Volume::find(const std::string& host) {
  const auto it = byName_.find(host);
  return it == byName_.end() ? nullptr : &files_[it->second];
}

const FileInfo* Volume::found(const DriveSession& session, const std::string& host, int& err) {
  err = load(session);
  const FileInfo* f = err == 0 ? find(host) : nullptr;
  if (err == 0 && f == nullptr)
    err = -ENOENT;
  return f;
}

// A file with its EOS date, where it is valid, at local midnight, as its time.
FileInfo Volume::dated(const FileInfo& f) {
  FileInfo out = f;
  const std::array<uint8_t, 3>& d = dir_[f.entry].date;
  if (!validDate(d))
    return out;
  const uint32_t key = uint32_t{d[0]} << 16 | uint32_t{d[1]} << 8 | d[2];
  auto it = midnights_.find(key);
  if (it == midnights_.end()) {
    std::tm day{};
    day.tm_year = d[0];
    day.tm_mon = d[1] - 1;
    day.tm_mday = d[2];
    day.tm_isdst = -1;
    it = midnights_.emplace(key, std::mktime(&day)).first;
  }
  out.time = it->second;
  return out;
}

// Takes what a change left on the image as the directory loaded; after a
// directory write that failed, what the image holds is not known, and the
// next operation loads it.
int Volume::finish(const Change& change, int err) {
  if (!change.known) {
    loaded_ = false;
  } else if (!sameListing(change.onDisk, dir_)) {
    dir_ = change.onDisk;
    rebuild();
  }
  return err;
}

int Volume::check() {
  DriveSession session(DriveAccess::ReadOnly);
  loaded_ = false;
  imageTime_ = session.hold().modified;
  // A drive that is not ready says so through the directory's own message.
  if (readDirectory(dir_, buffer_, DirReport::Detailed) != 1 || session.hold().status != kStatusOk)
    return -EIO;
  rebuild();
  loaded_ = true;
  return 0;
}

int Volume::list(std::vector<FileInfo>& files) {
  DriveSession session(DriveAccess::ReadOnly);
  if (int err = load(session))
    return err;
  files.clear();
  for (const FileInfo& f : files_)
    files.push_back(dated(f));
  return 0;
}

int Volume::names(std::vector<std::string>& names) {
  DriveSession session(DriveAccess::ReadOnly);
  if (int err = load(session))
    return err;
  names.clear();
  for (const FileInfo& f : files_)
    names.push_back(f.name);
  return 0;
}

int Volume::lookup(const std::string& host, FileInfo& info) {
  DriveSession session(DriveAccess::ReadOnly);
  int err = 0;
  const FileInfo* f = found(session, host, err);
  if (f != nullptr)
    info = dated(*f);
  return err;
}

int Volume::read(const std::string& host, std::string& data, FileInfo* info) {
  DriveSession session(DriveAccess::ReadOnly);
  int err = 0;
  const FileInfo* f = found(session, host, err);
  if (f == nullptr)
    return err;
  if (info != nullptr)
    *info = dated(*f);
  return readEntry(dir_[f->entry], buffer_, data);
}

int Volume::room(const Claim& asked, const std::vector<Claim>& claims) {
  if (asked.bytes > kMaxFileBytes)
    return -EFBIG;
  DriveSession session(DriveAccess::ReadOnly);
  if (int err = load(session))
    return err;
  // Each claim takes its room as a store would, the file asked about last.
  Directory room = dir_;
  auto take = [&room](const Claim& claim, int& entry) {
    const int64_t need = blocksFor(std::min(claim.bytes, kMaxFileBytes));
    const StoreRefusal why = findRoom(room, need, entry, claim.replacing);
    if (why != StoreRefusal::None)
      return why;
    takeEntry(room, entry, static_cast<uint16_t>(need));
    room[entry].status = kUserFile;
    return why;
  };
  int entry = 0;
  for (const Claim& claim : claims)
    take(claim, entry);
  const StoreRefusal why = take(asked, entry);
  if (why == StoreRefusal::Overlap)
    return refusal(room, why, entry, "", asked.bytes);
  return why == StoreRefusal::None ? 0 : -ENOSPC;
}

int Volume::canCreate(const std::string& host, const std::vector<Claim>& claims) {
  std::string name;
  if (int err = newName(host, name))
    return err;
  if (readOnly_)
    return -EROFS;
  if (int err = room({}, claims))
    return err;
  return findFile(dir_, name) >= 3 ? -EEXIST : 0;
}

int Volume::write(const std::string& host, const std::string& data) {
  if (readOnly_)
    return -EROFS;
  DriveSession session(DriveAccess::ReadWrite);
  if (int err = load(session))
    return err;
  Change c{dir_, dir_, buffer_};
  if (const FileInfo* f = find(host)) {
    if (f->isProtected)
      return -EPERM;
    return finish(c, replaceEntry(c, f->entry, std::string(nameChars(dir_[f->entry].fileName)), data));
  }
  std::string name;
  if (int err = newName(host, name))
    return err;
  return finish(c, storeNew(c, name, data));
}

int Volume::remove(const std::string& host) {
  if (readOnly_)
    return -EROFS;
  DriveSession session(DriveAccess::ReadWrite);
  int err = 0;
  const FileInfo* f = found(session, host, err);
  if (f == nullptr)
    return err;
  if (f->isProtected)
    return -EPERM;
  Change c{dir_, dir_, buffer_};
  deleteEntry(c.dir, f->entry);
  return finish(c, c.store() ? 0 : -EIO);
}

int Volume::rename(const std::string& from, const std::string& to) {
  if (readOnly_)
    return -EROFS;
  std::string name;
  if (int err = newName(to, name))
    return err;
  DriveSession session(DriveAccess::ReadWrite);
  int missing = 0;
  const FileInfo* f = found(session, from, missing);
  if (f == nullptr)
    return missing;
  if (f->isProtected)
    return -EPERM;
  const int source = f->entry;
  Change c{dir_, dir_, buffer_};
  const int target = findFile(c.dir, name);
  if (target >= 3 && target != source) {
    if (isProtected(c.dir[target]))
      return -EPERM;
    // In one sector, deleting the target (as ERASE does) and renaming the
    // source are one write.
    if (sameSector(target, source) && !c.dir[target + 1].isFreeSpace()) {
      deleteEntry(c.dir, target);
      setName(c.dir[source].fileName, name.data(), name.size());
      return finish(c, c.store() ? 0 : -EIO);
    }
    // Else the target is replaced by a copy of the source, switched in one
    // write, and the source then deleted: a stop between leaves both. With
    // no room for the copy, the target is deleted first and a stop between
    // leaves the source under its old name.
    std::string data;
    if (int err = readEntry(c.dir[source], buffer_, data))
      return err;
    const int err = replaceEntry(c, target, name, data);
    if (err == 0) {
      deleteEntry(c.dir, source);
      return finish(c, c.store() ? 0 : -EIO);
    }
    if (err != -ENOSPC)
      return finish(c, err);
    deleteEntry(c.dir, target);
    if (!c.store())
      return finish(c, -EIO);
  }
  setName(c.dir[source].fileName, name.data(), name.size());
  return finish(c, c.store() ? 0 : -EIO);
}

int Volume::statfs(uint64_t& blocks, uint64_t& freeBlocks, uint64_t& entries, uint64_t& freeEntries) {
  DriveSession session(DriveAccess::ReadOnly);
  if (int err = load(session))
    return err;
  const int hole = findFreeSpace(dir_);
  const int slots = kFcbsPerBlock * std::min(dir_[0].status & 0x7F, kMaxDirBlocks);
  blocks = dir_[0].blocksAllocated;
  freeBlocks = dir_[hole].blocksAllocated;
  entries = static_cast<uint64_t>(slots - 3);
  freeEntries = static_cast<uint64_t>(std::max(slots - 1 - hole, 0));
  return 0;
}

} // namespace eos::eosfs
