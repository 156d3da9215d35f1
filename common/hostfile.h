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

  // Starts a new file that will replace target. False when it cannot be made
  // (no such directory, no permission, target is a directory, ...).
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
