// Which file a name or an open file is, whatever name or link reaches it:
// the device and inode on POSIX hosts, the volume serial number and file
// index on Windows. Two names of one file have the same identity.
#pragma once

#include <compare>
#include <cstdint>

namespace eos {

struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  auto operator<=>(const FileId&) const = default;
};

// The file path names, a symbolic link followed; false with errno when
// there is none.
bool fileIdOf(const char* path, FileId& id);
// The file open on a descriptor.
bool fileIdOf(int fd, FileId& id);

} // namespace eos
