// The FUSE glue: each call of the kernel mapped onto the Volume. A file open
// is held whole in memory and stored, as STOW stores it, when it is closed;
// until then the folder shows it with its new bytes. The kernel's calls come
// one at a time (-s).
#define FUSE_USE_VERSION 31

#include "eosfs.h"

#include "filestore.h"
#include "tool.h"

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace eos::eosfs {

namespace {

// The most an entry can hold: its block counts are 16 bits.
constexpr int64_t kMaxFileBytes = int64_t{0xFFFF} * kBlockSize;

struct Handle {
  std::string name;   // the host name; empty once the file is removed
  std::string data;   // the file's bytes as the writer left them
  bool dirty = false; // they are to be stored
};

struct Mount {
  Volume& volume;
  uid_t uid;
  gid_t gid;
  std::list<Handle> handles; // the files open, oldest first
};

Mount& mount() { return *static_cast<Mount*>(fuse_get_context()->private_data); }

Handle& handleOf(const fuse_file_info* fi) { return *reinterpret_cast<Handle*>(fi->fh); }

// Every path is a file in the one folder: "/" and its host name.
std::string nameOf(const char* path) { return path + 1; }

// The latest open file of that name whose bytes the image does not hold yet.
Handle* pending(const std::string& name) {
  Handle* found = nullptr;
  for (Handle& h : mount().handles)
    if (h.dirty && h.name == name)
      found = &h;
  return found;
}

// A failure is told once, at the close that found it.
int store(Handle& h) {
  if (!h.dirty || h.name.empty())
    return 0;
  h.dirty = false;
  return mount().volume.write(h.name, h.data);
}

// The files open under a name that is gone keep their bytes, which are no
// longer stored anywhere.
void forget(const std::string& name) {
  for (Handle& h : mount().handles) {
    if (h.name == name) {
      h.name.clear();
      h.dirty = false;
    }
  }
}

int opened(Handle h, fuse_file_info* fi) {
  std::list<Handle>& handles = mount().handles;
  handles.push_back(std::move(h));
  fi->fh = reinterpret_cast<uint64_t>(&handles.back());
  return 0;
}

int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  const Mount& m = mount();
  *st = {};
  st->st_uid = m.uid;
  st->st_gid = m.gid;
  // The image's own time where the volume keeps none.
  struct stat image {};
  if (::stat(std::getenv("EOS_DRIVE"), &image) == 0)
    st->st_atime = st->st_mtime = st->st_ctime = image.st_mtime;
  // Only a file has a handle; once removed, it has no path.
  const Handle* open = fi != nullptr ? &handleOf(fi) : nullptr;
  if (open == nullptr && std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  const std::string name = open != nullptr ? open->name : nameOf(path);
  const Handle* h = open != nullptr && (open->dirty || open->name.empty()) ? open : pending(name);
  FileInfo info;
  const int err = m.volume.lookup(name, info);
  if (h != nullptr) {
    info.size = static_cast<int64_t>(h->data.size());
    info.blocksAllocated = static_cast<uint16_t>(blocksFor(info.size));
  } else if (err != 0) {
    return err;
  }
  st->st_mode = S_IFREG | (m.volume.readOnly() || info.isProtected ? 0444 : 0644);
  st->st_nlink = 1;
  st->st_size = info.size;
  st->st_blocks = blkcnt_t{info.blocksAllocated} * 2;
  st->st_blksize = kBlockSize;
  if (info.hasDate)
    st->st_atime = st->st_mtime = st->st_ctime = info.date;
  return 0;
}

int readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  std::vector<FileInfo> files;
  if (int err = mount().volume.list(files))
    return err;
  std::vector<std::string> names{".", ".."};
  for (const FileInfo& f : files)
    names.push_back(f.name);
  for (const Handle& h : mount().handles)
    if (h.dirty && !h.name.empty() && std::find(names.begin(), names.end(), h.name) == names.end())
      names.push_back(h.name);
  for (const std::string& n : names)
    if (fill(buf, n.c_str(), nullptr, 0, fuse_fill_dir_flags{}) != 0)
      break;
  return 0;
}

int open(const char* path, fuse_file_info* fi) {
  Volume& volume = mount().volume;
  Handle h{nameOf(path), {}, (fi->flags & O_TRUNC) != 0};
  if (const Handle* p = pending(h.name)) {
    if (!h.dirty)
      h.data = p->data;
    return opened(std::move(h), fi);
  }
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    FileInfo info;
    if (int err = volume.lookup(h.name, info))
      return err;
    if (info.isProtected)
      return -EPERM;
  }
  if (!h.dirty)
    if (int err = volume.read(h.name, h.data))
      return err;
  return opened(std::move(h), fi);
}

// The name is checked at once, so that a copy under a name the volume
// cannot hold fails when it starts.
int create(const char* path, mode_t, fuse_file_info* fi) {
  Handle h{nameOf(path), {}, true};
  if (int err = mount().volume.canCreate(h.name))
    return err;
  return opened(std::move(h), fi);
}

int read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const std::string& data = handleOf(fi).data;
  if (offset < 0 || static_cast<uint64_t>(offset) >= data.size())
    return 0;
  const size_t n = std::min(size, data.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data.data() + offset, n);
  return static_cast<int>(n);
}

int write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  Handle& h = handleOf(fi);
  if (offset < 0 || static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(kMaxFileBytes))
    return -EFBIG;
  const size_t end = static_cast<size_t>(offset) + size;
  if (end > h.data.size())
    h.data.resize(end);
  std::memcpy(h.data.data() + offset, buf, size);
  h.dirty = true;
  return static_cast<int>(size);
}

// Through a handle, the path of a removed file is null.
int truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (size < 0 || size > kMaxFileBytes)
    return -EFBIG;
  if (Handle* h = fi != nullptr ? &handleOf(fi) : pending(nameOf(path))) {
    h->data.resize(static_cast<size_t>(size));
    h->dirty = true;
    return 0;
  }
  const std::string name = nameOf(path);
  std::string data;
  if (int err = mount().volume.read(name, data))
    return err;
  data.resize(static_cast<size_t>(size));
  return mount().volume.write(name, data);
}

int flush(const char*, fuse_file_info* fi) { return store(handleOf(fi)); }

int fsync(const char*, int, fuse_file_info* fi) { return store(handleOf(fi)); }

// Bytes written after the last flush (through a mapping) are stored too.
int release(const char*, fuse_file_info* fi) {
  Handle* h = &handleOf(fi);
  store(*h);
  mount().handles.remove_if([h](const Handle& each) { return &each == h; });
  return 0;
}

int unlink(const char* path) {
  const std::string name = nameOf(path);
  int err = mount().volume.remove(name);
  if (err == -ENOENT && pending(name) != nullptr)
    err = 0; // a new file not stored yet
  if (err == 0)
    forget(name);
  return err;
}

int rename(const char* from, const char* to, unsigned int flags) {
  if ((flags & ~unsigned{RENAME_NOREPLACE}) != 0)
    return -EINVAL; // no exchange: the folder cannot hold two names at once
  Mount& m = mount();
  const std::string source = nameOf(from), target = nameOf(to);
  FileInfo info;
  if ((flags & RENAME_NOREPLACE) != 0 && (pending(target) != nullptr || m.volume.lookup(target, info) == 0))
    return -EEXIST;
  // A new file not stored yet needs its entry to be renamed.
  if (Handle* h = pending(source))
    if (int err = store(*h))
      return err;
  if (int err = m.volume.rename(source, target))
    return err;
  forget(target);
  for (Handle& h : m.handles)
    if (h.name == source)
      h.name = target;
  return 0;
}

int statfs(const char*, struct statvfs* st) {
  uint64_t blocks = 0, freeBlocks = 0, entries = 0, freeEntries = 0;
  if (int err = mount().volume.statfs(blocks, freeBlocks, entries, freeEntries))
    return err;
  *st = {};
  st->f_bsize = st->f_frsize = kBlockSize;
  st->f_blocks = blocks;
  st->f_bfree = st->f_bavail = freeBlocks;
  st->f_files = entries;
  st->f_ffree = st->f_favail = freeEntries;
  st->f_namemax = 255;
  return 0;
}

void* init(fuse_conn_info*, fuse_config* config) {
  // Other programs change the image between calls: the kernel keeps no
  // names or attributes.
  config->entry_timeout = config->attr_timeout = config->negative_timeout = 0;
  // A file removed while open goes at once: the volume has no room for the
  // hidden names FUSE would keep it under.
  config->hard_remove = 1;
  return fuse_get_context()->private_data;
}

} // namespace

int serve(Volume& volume, const std::string& mountPoint, bool foreground) {
  fuse_operations ops{};
  ops.init = init;
  ops.getattr = getattr;
  ops.readdir = readdir;
  ops.open = open;
  ops.create = create;
  ops.read = read;
  ops.write = write;
  ops.truncate = truncate;
  ops.flush = flush;
  ops.fsync = fsync;
  ops.release = release;
  ops.unlink = unlink;
  ops.rename = rename;
  ops.statfs = statfs;
  // One flat folder of plain files.
  ops.mkdir = [](const char*, mode_t) { return -EPERM; };
  ops.mknod = [](const char*, mode_t, dev_t) { return -EPERM; };
  ops.symlink = [](const char*, const char*) { return -EPERM; };
  ops.link = [](const char*, const char*) { return -EPERM; };
  // The volume keeps no owners or modes, and its dates are STOW's: these
  // succeed and change nothing, so that copying tools carry on.
  ops.chmod = [](const char*, mode_t, fuse_file_info*) { return 0; };
  ops.chown = [](const char*, uid_t, gid_t, fuse_file_info*) { return 0; };
  ops.utimens = [](const char*, const timespec*, fuse_file_info*) { return 0; };

  std::vector<std::string> args{programName(), mountPoint, "-s", "-o", "fsname=eosfs,subtype=eos"};
  if (foreground)
    args.push_back("-f");
  if (volume.readOnly())
    args.insert(args.end(), {"-o", "ro"});
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  Mount m{volume, ::getuid(), ::getgid(), {}};
  return fuse_main(static_cast<int>(args.size()), argv.data(), &ops, &m) == 0 ? kExitOk : kExitFailure;
}

} // namespace eos::eosfs
