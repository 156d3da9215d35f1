// The image file drive 0 is open on, as the host gives it: opened, locked
// for a run or an operation, its sectors moved at their offsets, flushed,
// and what it is (a file or a device, its size, identity and times).
#pragma once

#include "fileid.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace eos {

struct FileFacts {
  bool regular = false; // a file
  bool device = false;  // a block device
  bool floppy = false;  // the device of a floppy drive
  // What it is, for a message about a file that is no image: "a folder",
  // "a FIFO", "a socket", "a character device".
  const char* kind = "a file";
  int64_t size = 0;     // a device's too
  FileId id;
  // Nanoseconds since 1970 of the last change of the bytes and of the
  // file's status; hosts that keep no status change give the first.
  int64_t modified = 0;
  int64_t changed = 0;
};

// A descriptor of the file, for reading and, when asked, writing; -1 with
// errno when it cannot be opened. The open never waits: a FIFO or a
// terminal named by mistake is opened at once, for the caller to refuse.
int openImageFile(const char* path, bool forWriting);
void closeImageFile(int fd);
// Makes a new image of size zero bytes (a blank diskette), never over a
// file that exists, its name flushed to stable storage with it; false with
// errno when it cannot be made, and then no file is left.
bool createImageFile(const char* path, int64_t size);
bool factsOf(int fd, FileFacts& facts);
// What the name names now, a link followed.
bool factsOf(const char* path, FileFacts& facts);

// Like pread and pwrite: the bytes moved, 0 at the end of the file, -1 with
// errno; interrupted calls are tried again.
int64_t readAt(int fd, void* data, size_t n, int64_t offset);
int64_t writeAt(int fd, const void* data, size_t n, int64_t offset);
// Puts every write so far on stable storage.
bool flushFile(int fd);

// The lock on the whole file, shared to read and exclusive to change, held
// by the descriptor until it is unlocked or closed.
enum class LockKind { Shared, Exclusive };
// Takes the lock if no other run holds one in the way; false otherwise.
bool tryLockFile(int fd, LockKind kind);
// Waits for the lock; a wait past a second calls waiting() once. False, with
// errno, when it cannot be had.
bool waitLockFile(int fd, LockKind kind, void (*waiting)(void* context), void* context);
void unlockFile(int fd);

// Whether the file system that holds path gives each change a time of its
// own, so that a time of just now still tells a later change apart.
bool changeTimesAreDistinct(const std::string& path);

} // namespace eos
