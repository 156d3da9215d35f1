// The folder as the kernel sees it: the volume's files, the files open in
// it, and scratch files. A file open for writing is held in memory and
// stored, as STOW stores it, when it is flushed or closed; until then the
// folder shows it with its new bytes and the image does not change. Every
// write, append or truncate is checked against the room a store of the file
// would find, so that a file that cannot be stored fails at that call, with
// ENOSPC, and not only when it is closed.
//
// Scratch files: a name that begins with "." and names no listed file,
// whatever its length (the temporary, swap and lock files of rsync, vim,
// nano and the like: ".A.swp" would fit an EOS name, and STOW never stores
// such names either), is held in memory for the life of the mount and
// never stored, until it is renamed onto an EOS name: that stores it. What scratch files
// and files open for writing will take counts as taken for every check.
#pragma once

#include "volume.h"

#include <cstdint>
#include <fcntl.h>
#include <ctime>
#include <list>
#include <string>
#include <vector>

namespace eos::eosfs {

// What the folder tells of a name.
struct Attr {
  bool folder = false;     // the folder itself
  int64_t size = 0;        // bytes
  int64_t blocks = 0;      // 1024-byte blocks it takes
  bool readOnly = false;   // a protected entry, or a read-only mount
  std::time_t time = 0;    // its modification time
};

// Whether a name may be a scratch file's: it begins with "."; it is one
// where it names no listed file.
bool isScratchName(const std::string& name);

// 0 or a negative errno value, as FUSE takes them.
class Folder {
public:
  struct Node;
  struct Opening;
  using Handle = Opening*; // an open file

  explicit Folder(Volume& volume);
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  bool readOnly() const { return volume_.readOnly(); }
  // The name's attributes; "" is the folder itself.
  int getattr(const std::string& name, Attr& attr);
  int getattr(Handle h, Attr& attr);
  // Every name in the folder.
  int list(std::vector<std::string>& names);
  // flags as open(2) takes them; O_TRUNC empties the file. For writing, a
  // file that another program erased since the kernel found it is created.
  int open(const std::string& name, int flags, Handle& h);
  // A new file, opened for writing; without O_EXCL, a file that another
  // program stored since the kernel did not find it is opened instead.
  int create(const std::string& name, Handle& h, int flags = O_WRONLY | O_CREAT | O_EXCL);
  // Bytes read, or an error.
  int read(Handle h, char* buf, size_t size, int64_t offset);
  // Bytes written, or an error: -ENOSPC when the file could no longer be
  // stored, -EIO when the directory is damaged where it would go, -EFBIG
  // past what an entry can hold. After -ENOSPC or -EIO nothing more
  // written through this opening is stored, and the volume shows the file
  // as it was before it was opened (none, for a new one), whatever a flush
  // stored in between.
  int write(Handle h, const char* buf, size_t size, int64_t offset);
  int truncate(const std::string& name, int64_t size);
  int truncate(Handle h, int64_t size);
  // Stores the file as it is now. A file created or emptied on opening
  // that nothing was written to yet waits for its last close (a shell's
  // redirection closes a copy of the descriptor before the command writes).
  int flush(Handle h);
  // Stores the file as it is now, even a new empty one.
  int fsync(Handle h);
  // The last close of an opening stores the file and lets it go.
  void release(Handle h);
  int unlink(const std::string& name);
  // noReplace: -EEXIST when `to` exists.
  int rename(const std::string& from, const std::string& to, bool noReplace);
  // As the volume counts them, less what files not stored yet will take.
  int statfs(uint64_t& blocks, uint64_t& freeBlocks, uint64_t& entries, uint64_t& freeEntries);

private:
  int openListed(const std::string& name, int flags, Handle& h);
  int createNew(const std::string& name, Handle& h);
  Handle opened(Node& n, bool writing);
  Node* shared(const std::string& name);
  std::vector<Volume::Claim> claims(const Node* except) const;
  static bool replaces(const Node& n);
  int claimRoom(Node& n, int64_t size);
  int resize(Node& n, int64_t size);
  int store(Node& n, bool evenNew);
  void restore(Node& n);
  void forget(const std::string& name);
  void drop(Node& n);
  Attr attrOf(const Node& n) const;

  Volume& volume_;
  std::list<Node> nodes_;
  std::list<Opening> openings_;
};

} // namespace eos::eosfs
