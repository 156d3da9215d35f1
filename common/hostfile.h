// A host file written under a temporary name in its target's own directory
// and renamed onto the target only when complete, so that a failed copy never
// leaves a partial file and an earlier file of the target's name survives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace eos {

class AtomicFile {
public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { discard(); }

  // Starts a new file that will replace target. False when it cannot be made:
  // an empty name or one ending in "/", no such directory, no permission, or
  // a target that exists but is not a regular file (a directory, a device, a
  // pipe), which a rename would not write to but replace. A target that
  // exists and may not be written is refused as creating it would be. A
  // symbolic link to a file stays: the file it names is the one replaced.
  bool create(const char* target);
  // False when fewer than n bytes could be written.
  bool write(const uint8_t* data, size_t n);
  // Flushes the data to stable storage and renames it onto the target; on
  // failure the temporary file is removed. False on failure.
  bool commit();
  // Closes and removes an uncommitted temporary file; true when it is gone.
  bool discard();

private:
  std::FILE* fp_ = nullptr;
  std::string temp_;
  std::string target_;
};

} // namespace eos
