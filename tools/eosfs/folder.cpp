#include "folder.h"

#include "filestore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <optional>

namespace eos::eosfs {

// A file open in the folder, or a scratch file. Openings for writing share
// one node by name, so that each sees what the others wrote; an opening
// for reading alone has a node of its own, a copy of the file as it was.
struct Folder::Node {
  std::string name;          // host name; empty once removed
  std::string data;          // the bytes as the folder shows them
  bool shared = false;       // found by its name: open for writing, or scratch
  bool scratch = false;      // held in memory only
  bool created = false;      // new, and not stored yet
  // What the volume held under the name before the node was opened, put
  // back when a write fails after a flush stored the file: nothing for a
  // new file (isNew), else its bytes, read just before the first store.
  bool isNew = false;
  bool stored = false;       // a store of this node is on the volume
  std::optional<std::string> original;
  bool written = false;      // written or truncated since it was created or emptied on opening
  bool dirty = false;        // data is to be stored
  bool isProtected = false;  // a protected entry
  int error = 0;             // a write or store failed: nothing more is stored
  int opens = 0;             // openings not yet closed
  int64_t roomFor = -1;      // blocks a store was found room for
  std::time_t time = 0;      // the file's, or when it was last written here
};

// One open(2) of a node: a flush stores what was written through an opening
// for writing, never through one for reading.
struct Folder::Opening {
  Node* node;
  bool writing;
};

bool isScratchName(const std::string& name) { return !name.empty() && name[0] == '.'; }

Folder::Folder(Volume& volume) : volume_(volume) {}

Folder::~Folder() {
  // Unmounted: what is still open is stored as it is.
  for (Node& n : nodes_)
    store(n, true);
}

Folder::Handle Folder::opened(Node& n, bool writing) {
  ++n.opens;
  openings_.push_back({&n, writing});
  return &openings_.back();
}

Folder::Node* Folder::shared(const std::string& name) {
  for (Node& n : nodes_)
    if (n.shared && n.name == name)
      return &n;
  return nullptr;
}

// What the files not stored yet will take: scratch files, and files whose
// new bytes are still to be stored.
std::vector<Volume::Claim> Folder::claims(const Node* except) const {
  std::vector<Volume::Claim> taken;
  for (const Node& n : nodes_)
    if (&n != except && !n.name.empty() && n.error == 0 && (n.scratch || n.dirty))
      taken.push_back({static_cast<int64_t>(n.data.size()), replaces(n)});
  return taken;
}

// A file open for writing that is listed is stored over itself.
bool Folder::replaces(const Node& n) { return !n.created && !n.scratch; }

// Whether the node, `size` bytes long, could still be stored; a file that
// is gone has nowhere to go and needs no room.
int Folder::claimRoom(Node& n, int64_t size) {
  if (size > kMaxFileBytes)
    return -EFBIG;
  if (n.name.empty() || blocksFor(size) <= n.roomFor)
    return 0;
  if (int err = volume_.room({size, replaces(n)}, claims(&n)))
    return err;
  n.roomFor = blocksFor(size);
  return 0;
}

int Folder::resize(Node& n, int64_t size) {
  if (n.error != 0)
    return n.error;
  if (size < 0)
    return -EINVAL;
  if (int err = claimRoom(n, size)) {
    // No room, or a damaged directory: the file keeps what the volume held
    // before it was opened.
    if (err == -ENOSPC || err == -EIO) {
      n.error = err;
      restore(n);
    }
    return err;
  }
  n.data.resize(static_cast<size_t>(size));
  n.written = n.dirty = true;
  n.time = std::time(nullptr);
  return 0;
}

// A failed store is told at every flush after it too, and the file keeps
// what the volume held before: a new file is not stored at all. A file
// created or emptied on opening that nothing was written to yet waits for
// its last close: a shell's redirection closes a copy of the descriptor
// before the command writes, and a write that then fails must leave the
// old file, not an empty one.
int Folder::store(Node& n, bool evenNew) {
  if (n.error != 0)
    return n.error;
  if (!n.dirty || n.scratch || n.name.empty() || (!n.written && !evenNew))
    return 0;
  // A write may still come and fail: what it would put back is read first.
  if (!n.isNew && !n.original && n.opens > 0 && volume_.read(n.name, n.original.emplace()) != 0)
    n.original.reset();
  if (int err = volume_.write(n.name, n.data)) {
    n.error = err;
    restore(n);
    return err;
  }
  n.dirty = n.created = false;
  n.stored = true;
  n.roomFor = -1; // the volume changed: the next change asks again
  return 0;
}

// A write or a store failed after a flush stored the file: the volume gets
// back what it held before the file was opened, a new file is removed. Said on
// standard error where that cannot be done.
void Folder::restore(Node& n) {
  if (!n.stored || n.name.empty())
    return;
  n.stored = false;
  const int err = n.isNew ? volume_.remove(n.name) : n.original ? volume_.write(n.name, *n.original) : -EIO;
  if (err != 0)
    std::fprintf(stderr, "eosfs: %s: a write failed and what it held before cannot be put back: %s\n",
                 n.name.c_str(), std::strerror(-err));
}

// The name is gone from the folder: what is open under it stays readable
// and is no longer stored anywhere.
void Folder::forget(const std::string& name) {
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->shared && it->name == name) {
      it->name.clear();
      it->dirty = false;
    }
    if (it->name.empty() && it->opens == 0)
      it = nodes_.erase(it);
    else
      ++it;
  }
}

void Folder::drop(Node& n) {
  nodes_.remove_if([&n](const Node& each) { return &each == &n; });
}

Attr Folder::attrOf(const Node& n) const {
  Attr a;
  a.size = static_cast<int64_t>(n.data.size());
  a.blocks = blocksFor(a.size);
  a.readOnly = readOnly() || n.isProtected;
  a.time = n.time;
  return a;
}

int Folder::getattr(const std::string& name, Attr& attr) {
  attr = {};
  if (name.empty()) {
    attr.folder = true;
    attr.readOnly = readOnly();
    attr.time = volume_.imageTime();
    return 0;
  }
  if (const Node* n = shared(name); n != nullptr && (n->scratch || n->dirty || n->created)) {
    attr = attrOf(*n);
    return 0;
  }
  FileInfo info;
  if (int err = volume_.lookup(name, info))
    return err;
  attr.size = info.size;
  attr.blocks = info.blocksAllocated;
  attr.readOnly = readOnly() || info.isProtected;
  attr.time = info.time;
  return 0;
}

int Folder::getattr(Handle h, Attr& attr) {
  attr = attrOf(*h->node);
  return 0;
}

int Folder::list(std::vector<std::string>& names) {
  if (int err = volume_.names(names))
    return err;
  // Files open in the folder are few.
  for (const Node& n : nodes_)
    if (n.shared && !n.name.empty() && std::find(names.begin(), names.end(), n.name) == names.end())
      names.push_back(n.name);
  return 0;
}

// The kernel opens a name it has just found, and creates one it has just
// not found; another program may have erased or stored it in between. An
// open for writing of a file that is gone creates it, and a create without
// O_EXCL of a file that is there opens it, as they would have a moment
// earlier.
int Folder::open(const std::string& name, int flags, Handle& h) {
  const int err = openListed(name, flags, h);
  if (err == -ENOENT && (flags & O_ACCMODE) != O_RDONLY)
    return createNew(name, h);
  return err;
}

int Folder::create(const std::string& name, Handle& h, int flags) {
  const int err = createNew(name, h);
  if (err == -EEXIST && (flags & O_EXCL) == 0)
    return openListed(name, flags, h);
  return err;
}

int Folder::openListed(const std::string& name, int flags, Handle& h) {
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  const bool emptied = writing && (flags & O_TRUNC) != 0;
  if (writing && readOnly())
    return -EROFS;
  if (Node* n = shared(name)) {
    if (emptied) {
      if (int err = resize(*n, 0))
        return err;
      n->written = false;
    }
    h = opened(*n, writing);
    return 0;
  }
  FileInfo info;
  Node n;
  if (int err = emptied ? volume_.lookup(name, info) : volume_.read(name, n.data, &info))
    return err;
  if (writing && info.isProtected)
    return -EPERM;
  n.name = name;
  n.shared = writing;
  n.isProtected = info.isProtected;
  n.time = info.time;
  nodes_.push_back(std::move(n));
  if (emptied) {
    if (int err = resize(nodes_.back(), 0)) {
      nodes_.pop_back();
      return err;
    }
    nodes_.back().written = false;
  }
  h = opened(nodes_.back(), writing);
  return 0;
}

int Folder::createNew(const std::string& name, Handle& h) {
  if (readOnly())
    return -EROFS;
  if (shared(name) != nullptr)
    return -EEXIST;
  FileInfo info;
  Node n;
  n.name = name;
  n.shared = n.created = n.dirty = n.isNew = true;
  if (isScratchName(name) && volume_.lookup(name, info) != 0) {
    n.scratch = true;
    // It may become a file of the volume: it needs an entry.
    if (int err = volume_.room({}, claims(nullptr)))
      return err;
  } else if (int err = volume_.canCreate(name, claims(nullptr))) {
    return err;
  }
  n.time = std::time(nullptr);
  nodes_.push_back(std::move(n));
  h = opened(nodes_.back(), true);
  return 0;
}

int Folder::read(Handle h, char* buf, size_t size, int64_t offset) {
  const std::string& data = h->node->data;
  if (offset < 0)
    return -EINVAL;
  if (static_cast<uint64_t>(offset) >= data.size())
    return 0;
  const size_t n = std::min(size, data.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data.data() + offset, n);
  return static_cast<int>(n);
}

int Folder::write(Handle h, const char* buf, size_t size, int64_t offset) {
  Node& n = *h->node;
  if (offset < 0)
    return -EINVAL;
  if (static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(kMaxFileBytes))
    return -EFBIG;
  const int64_t end = offset + static_cast<int64_t>(size);
  if (end > static_cast<int64_t>(n.data.size()) || n.error != 0 || n.roomFor < 0)
    if (int err = resize(n, std::max<int64_t>(end, static_cast<int64_t>(n.data.size()))))
      return err;
  std::memcpy(n.data.data() + offset, buf, size);
  n.written = n.dirty = true;
  n.time = std::time(nullptr);
  return static_cast<int>(size);
}

int Folder::truncate(Handle h, int64_t size) { return resize(*h->node, size); }

int Folder::truncate(const std::string& name, int64_t size) {
  if (Node* n = shared(name))
    return resize(*n, size);
  if (readOnly())
    return -EROFS;
  FileInfo info;
  if (int err = volume_.lookup(name, info))
    return err;
  if (info.isProtected)
    return -EPERM;
  if (size < 0)
    return -EINVAL;
  if (int err = volume_.room({size, true}, claims(nullptr)))
    return err;
  std::string data;
  if (int err = volume_.read(name, data))
    return err;
  data.resize(static_cast<size_t>(size));
  return volume_.write(name, data);
}

int Folder::flush(Handle h) { return h->writing ? store(*h->node, false) : 0; }

int Folder::fsync(Handle h) { return h->writing ? store(*h->node, true) : 0; }

void Folder::release(Handle h) {
  Node& n = *h->node;
  openings_.remove_if([h](const Opening& each) { return &each == h; });
  if (--n.opens > 0)
    return;
  if (n.scratch && !n.name.empty())
    return; // kept until it is removed or the mount ends
  store(n, true);
  drop(n);
}

int Folder::unlink(const std::string& name) {
  Node* n = shared(name);
  if (n != nullptr && (n->scratch || n->created)) {
    forget(name); // never stored
    return 0;
  }
  if (int err = volume_.remove(name))
    return err;
  forget(name);
  return 0;
}

int Folder::rename(const std::string& from, const std::string& to, bool noReplace) {
  if (readOnly())
    return -EROFS;
  Node* source = shared(from);
  FileInfo info;
  if (source == nullptr)
    if (int err = volume_.lookup(from, info))
      return err;
  const bool targetListed = volume_.lookup(to, info) == 0;
  if (noReplace && (targetListed || shared(to) != nullptr))
    return -EEXIST;
  if (from == to)
    return 0;
  const bool toScratch = isScratchName(to) && !targetListed;
  if (source != nullptr && source->scratch) {
    if (toScratch) {
      forget(to);
      source->name = to;
      return 0;
    }
    // Onto an EOS name it is stored, replacing a file of that name in one
    // write as any store does; not when a write to it failed, which would
    // store what it holds short.
    if (source->error != 0)
      return source->error;
    std::string chars;
    if (int err = newName(to, chars); err != 0 && !targetListed)
      return err;
    if (int err = volume_.write(to, source->data))
      return err;
    forget(to);
    source->name = to;
    source->scratch = source->created = source->dirty = false;
    source->roomFor = -1;
    if (source->opens == 0)
      drop(*source);
    return 0;
  }
  // A file of the volume kept only in memory would be lost at unmount.
  if (toScratch)
    return -EPERM;
  // A new file not stored yet needs its entry to be renamed.
  if (source != nullptr)
    if (int err = store(*source, true))
      return err;
  if (int err = volume_.rename(from, to))
    return err;
  forget(to);
  for (Node& n : nodes_)
    if (n.shared && n.name == from)
      n.name = to;
  return 0;
}

int Folder::statfs(uint64_t& blocks, uint64_t& freeBlocks, uint64_t& entries, uint64_t& freeEntries) {
  if (int err = volume_.statfs(blocks, freeBlocks, entries, freeEntries))
    return err;
  for (const Volume::Claim& claim : claims(nullptr))
    freeBlocks -= std::min<uint64_t>(freeBlocks, static_cast<uint64_t>(blocksFor(claim.bytes)));
  return 0;
}

} // namespace eos::eosfs
