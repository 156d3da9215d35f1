// floorfs [--like DIR] MOUNTPOINT [-f]: a flat folder of files held in
// memory, and nothing else, behind the kernel settings eosfs uses (one
// request at a time, no names or attributes cached, hard removes) and the
// same operations. What a program pays for a call through FUSE before the
// file system does any work of its own: bench/eosfs.sh measures eosfs
// against it. --like DIR starts it with a copy of DIR's plain files; else
// it starts empty. Unmount with fusermount3 -u MOUNTPOINT.
#define FUSE_USE_VERSION 31

#include "kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::shared_ptr<std::string>;

// The folder, name -> bytes. An open file holds its bytes, which outlive
// a remove. The kernel's calls come one at a time (-s): no locks.
std::map<std::string, Bytes> files;
uid_t uid;
gid_t gid;
time_t started;

// The most a file may hold, as on an EOS volume.
constexpr off_t kMaxFileBytes = off_t{0xFFFF} * 1024;

std::string nameOf(const char* path) { return path + 1; }

Bytes& bytesOf(const fuse_file_info* fi) { return *reinterpret_cast<Bytes*>(fi->fh); }

Bytes* find(const char* path) {
  const auto it = files.find(nameOf(path));
  return it != files.end() ? &it->second : nullptr;
}

int opened(const Bytes& bytes, fuse_file_info* fi) {
  fi->fh = reinterpret_cast<uint64_t>(new Bytes(bytes));
  return 0;
}

int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  *st = {};
  st->st_uid = uid;
  st->st_gid = gid;
  st->st_atime = st->st_mtime = st->st_ctime = started;
  if (fi == nullptr && std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  const Bytes* bytes = fi != nullptr ? &bytesOf(fi) : find(path);
  if (bytes == nullptr)
    return -ENOENT;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>((*bytes)->size());
  st->st_blocks = (st->st_size + 1023) / 1024 * 2;
  st->st_blksize = 1024;
  return 0;
}

int readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  for (const auto& [name, bytes] : files)
    if (fill(buf, name.c_str(), nullptr, 0, fuse_fill_dir_flags{}) != 0)
      break;
  return 0;
}

int open(const char* path, fuse_file_info* fi) {
  const Bytes* bytes = find(path);
  if (bytes == nullptr)
    return -ENOENT;
  if ((fi->flags & O_TRUNC) != 0)
    (*bytes)->clear();
  return opened(*bytes, fi);
}

int create(const char* path, mode_t, fuse_file_info* fi) {
  Bytes& bytes = files[nameOf(path)];
  bytes = std::make_shared<std::string>();
  return opened(bytes, fi);
}

int read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const std::string& data = *bytesOf(fi);
  if (offset < 0 || static_cast<uint64_t>(offset) >= data.size())
    return 0;
  const size_t n = std::min(size, data.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data.data() + offset, n);
  return static_cast<int>(n);
}

int write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  std::string& data = *bytesOf(fi);
  if (offset < 0 || static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(kMaxFileBytes))
    return -EFBIG;
  const size_t end = static_cast<size_t>(offset) + size;
  if (end > data.size())
    data.resize(end);
  std::memcpy(data.data() + offset, buf, size);
  return static_cast<int>(size);
}

// Through a handle, the path of a removed file is null.
int truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (size < 0 || size > kMaxFileBytes)
    return -EFBIG;
  Bytes* bytes = fi != nullptr ? &bytesOf(fi) : find(path);
  if (bytes == nullptr)
    return -ENOENT;
  (*bytes)->resize(static_cast<size_t>(size));
  return 0;
}

int release(const char*, fuse_file_info* fi) {
  delete &bytesOf(fi);
  return 0;
}

int unlink(const char* path) { return files.erase(nameOf(path)) != 0 ? 0 : -ENOENT; }

int rename(const char* from, const char* to, unsigned int flags) {
  if ((flags & ~unsigned{RENAME_NOREPLACE}) != 0)
    return -EINVAL;
  const auto source = files.find(nameOf(from));
  if (source == files.end())
    return -ENOENT;
  const std::string target = nameOf(to);
  if ((flags & RENAME_NOREPLACE) != 0 && files.count(target) != 0)
    return -EEXIST;
  if (source->first == target)
    return 0;
  Bytes bytes = std::move(source->second);
  files.erase(source);
  files[target] = std::move(bytes);
  return 0;
}

int statfs(const char*, struct statvfs* st) {
  uint64_t used = 0;
  for (const auto& [name, bytes] : files)
    used += (bytes->size() + 1023) / 1024;
  *st = {};
  st->f_bsize = st->f_frsize = 1024;
  st->f_blocks = std::max<uint64_t>(used, 65535);
  st->f_bfree = st->f_bavail = st->f_blocks - used;
  st->f_files = std::max<uint64_t>(files.size(), 1024);
  st->f_ffree = st->f_favail = st->f_files - files.size();
  st->f_namemax = 255;
  return 0;
}

void* init(fuse_conn_info*, fuse_config* config) {
  eos::eosfs::kernelSettings(config);
  return nullptr;
}

// A copy of the plain files of DIR, or false with the reason told.
bool seed(const char* dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file())
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "floorfs: cannot read %s\n", entry.path().c_str());
      return false;
    }
    files[entry.path().filename().string()] = std::move(bytes);
  }
  if (ec) {
    std::fprintf(stderr, "floorfs: cannot read %s: %s\n", dir, ec.message().c_str());
    return false;
  }
  return true;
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
  ops.flush = [](const char*, fuse_file_info*) { return 0; };
  ops.fsync = [](const char*, int, fuse_file_info*) { return 0; };
  ops.release = release;
  ops.unlink = unlink;
  ops.rename = rename;
  ops.statfs = statfs;
  eos::eosfs::plainFiles(ops);
  return ops;
}

} // namespace

int main(int argc, char* argv[]) {
  const char* like = nullptr;
  std::string mountPoint;
  bool foreground = false, usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--like" && i + 1 < argc && like == nullptr)
      like = argv[++i];
    else if (arg == "-f")
      foreground = true;
    else if (mountPoint.empty() && !arg.empty() && arg[0] != '-')
      mountPoint = arg;
    else
      usage = true;
  }
  if (usage || mountPoint.empty()) {
    std::fprintf(stderr, "Usage: floorfs [--like DIR] MOUNTPOINT [-f]\n");
    return 2;
  }
  if (like != nullptr && !seed(like))
    return 1;
  uid = ::getuid();
  gid = ::getgid();
  started = std::time(nullptr);
  std::vector<std::string> args{"floorfs", mountPoint, "-s", "-o", "fsname=floorfs,subtype=floor"};
  if (foreground)
    args.push_back("-f");

  const fuse_operations ops = operations();

  std::vector<char*> argvOut;
  for (std::string& a : args)
    argvOut.push_back(a.data());
  argvOut.push_back(nullptr);
  return fuse_main(static_cast<int>(args.size()), argvOut.data(), &ops, nullptr) == 0 ? 0 : 1;
}
