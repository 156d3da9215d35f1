// The FUSE glue: each call of the kernel mapped onto the folder. The
// kernel's calls come one at a time.
#define FUSE_USE_VERSION 31

#include "eosfs.h"

#include "kernel.h"
#include "tool.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace eos::eosfs {

namespace {

// Names EOS can hold; statfs says so.
constexpr unsigned long kNameMax = kNameSize - 1;

// Valid only during a FUSE call: the pointer is the one the Server constructor gave fuse_new,
// which init hands back.
Folder& folder() { return *static_cast<Folder*>(fuse_get_context()->private_data); }

// Undoes the cast that open and create make when they store the handle in fi->fh; it stays good
// until release.
Folder::Handle handleOf(const fuse_file_info* fi) { return reinterpret_cast<Folder::Handle>(fi->fh); }

// Every path is a file in the one folder: "/" and its host name.
std::string nameOf(const char* path) { return path + 1; }

// Set by the Server constructor before anything is served; getattr shows each entry as owned by
// the user who mounted.
uid_t owner = 0;
gid_t group = 0;

int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  Attr a;
  // Only a file has a handle; once removed, it has no path.
  const int err = fi != nullptr ? folder().getattr(handleOf(fi), a) : folder().getattr(nameOf(path), a);
  if (err != 0)
    return err;
  *st = {};
  st->st_uid = owner;
  st->st_gid = group;
  st->st_atime = st->st_mtime = st->st_ctime = a.time;
  if (a.folder) {
    st->st_mode = S_IFDIR | (a.readOnly ? 0555 : 0755);
    st->st_nlink = 2;
    return 0;
  }
  st->st_mode = S_IFREG | (a.readOnly ? 0444 : 0644);
  st->st_nlink = 1;
  st->st_size = a.size;
  // st_blocks counts units of 512 bytes, a.blocks units of 1024: a file of 3 blocks shows as 6.
  st->st_blocks = a.blocks * 2;
  st->st_blksize = kBlockSize;
  return 0;
}

int readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  std::vector<std::string> names;
  if (int err = folder().list(names))
    return err;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  // The zero offsets make FUSE collect the whole listing from one call, so the offset asked for is
  // ignored; a nonzero result means that a name could not be added.
  for (const std::string& n : names)
    if (fill(buf, n.c_str(), nullptr, 0, fuse_fill_dir_flags{}) != 0)
      break;
  return 0;
}

int open(const char* path, fuse_file_info* fi) {
  Folder::Handle h = nullptr;
  if (int err = folder().open(nameOf(path), fi->flags, h))
    return err;
  fi->fh = reinterpret_cast<uint64_t>(h);
  return 0;
}

// The mode is ignored, since getattr makes up the permissions from readOnly alone.
int create(const char* path, mode_t, fuse_file_info* fi) {
  Folder::Handle h = nullptr;
  if (int err = folder().create(nameOf(path), h, fi->flags))
    return err;
  fi->fh = reinterpret_cast<uint64_t>(h);
  return 0;
}

int read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return folder().read(handleOf(fi), buf, size, offset);
}

int write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return folder().write(handleOf(fi), buf, size, offset);
}

// Through a handle, the path of a removed file is null.
int truncate(const char* path, off_t size, fuse_file_info* fi) {
  return fi != nullptr ? folder().truncate(handleOf(fi), size) : folder().truncate(nameOf(path), size);
}

// Comes at each close of a descriptor, so perhaps several times for one opening, and its error
// reaches close(2).
int flush(const char*, fuse_file_info* fi) { return folder().flush(handleOf(fi)); }

int fsync(const char*, int, fuse_file_info* fi) { return folder().fsync(handleOf(fi)); }

int release(const char*, fuse_file_info* fi) {
  // Comes once for an opening, after its last descriptor is closed. FUSE drops the result, so a
  // store that fails here cannot be told to the program.
  folder().release(handleOf(fi));
  return 0;
}

int unlink(const char* path) { return folder().unlink(nameOf(path)); }

int rename(const char* from, const char* to, unsigned int flags) {
  if ((flags & ~unsigned{RENAME_NOREPLACE}) != 0)
    return -EINVAL; // no exchange: the folder cannot hold two names at once
  return folder().rename(nameOf(from), nameOf(to), (flags & RENAME_NOREPLACE) != 0);
}

int statfs(const char*, struct statvfs* st) {
  uint64_t blocks = 0, freeBlocks = 0, entries = 0, freeEntries = 0;
  if (int err = folder().statfs(blocks, freeBlocks, entries, freeEntries))
    return err;
  *st = {};
  // f_blocks and the free counts are in units of f_frsize, so it must match the blocks the folder
  // counts in.
  st->f_bsize = st->f_frsize = kBlockSize;
  st->f_blocks = blocks;
  st->f_bfree = st->f_bavail = freeBlocks;
  st->f_files = entries;
  st->f_ffree = st->f_favail = freeEntries;
  st->f_namemax = kNameMax;
  return 0;
}

void* init(fuse_conn_info*, fuse_config* config) {
  kernelSettings(config);
  // What init returns becomes the private_data of later calls: returning null here would leave
  // folder() without its object.
  return fuse_get_context()->private_data;
}

fuse_operations operations() {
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
  plainFiles(ops);
  return ops;
}

} // namespace

Server::Server(Folder& folder, const std::vector<std::string>& options) {
  // With allow_other on a read-only volume this becomes "fsname=eosfs,subtype=eos,allow_other,ro".
  std::string joined = "fsname=eosfs,subtype=eos";
  for (const std::string& o : options)
    joined += "," + o;
  if (folder.readOnly())
    joined += ",ro";
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  // fuse_opt_add_arg copies each string. The program name goes first, as in argv, where FUSE
  // expects no option.
  for (const char* a : {programName(), "-o", joined.c_str()})
    fuse_opt_add_arg(&args, a);
  owner = ::getuid();
  group = ::getgid();
  const fuse_operations ops = operations();
  // FUSE copies the table, so the local one may go, but keeps only a pointer to the folder, which
  // must outlive this server. A refused option gives null, which valid() reports.
  fuse_ = fuse_new(&args, &ops, sizeof ops, &folder);
  fuse_opt_free_args(&args);
}

Server::~Server() {
  if (fuse_ != nullptr)
    fuse_destroy(fuse_);
}

int Server::serve(const std::string& mountPoint, bool foreground) {
  // Mounted before going to the background, so that a failure still reaches the caller's exit
  // status.
  if (fuse_mount(fuse_, mountPoint.c_str()) != 0)
    return kExitFailure;
  fuse_session* session = fuse_get_session(fuse_);
  int status = kExitFailure;
  if (fuse_set_signal_handlers(session) == 0) {
    // For the background the starting process exits inside this call, and only the child goes on
    // to the loop.
    if (fuse_daemonize(foreground ? 1 : 0) == 0) {
      // Unmounted (0) or stopped by one of the signals (its number): a
      // clean end either way.
      const int res = fuse_loop(fuse_);
      status = res == 0 || res == SIGINT || res == SIGTERM || res == SIGHUP ? kExitOk : kExitFailure;
    }
    fuse_remove_signal_handlers(session);
  }
  // Reached on each path after a successful mount, also when the handlers or the move to the
  // background failed, so no dead mount stays behind.
  fuse_unmount(fuse_);
  return status;
}

} // namespace eos::eosfs
