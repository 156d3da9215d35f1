// What the libdsk drive (drive_libdsk.cpp) and its helper, eos-libdsk
// (libdsk_helper.cpp), share: the diskette as libdsk is asked for it, and
// the messages between them. Both are built from the same tree for the
// same host, so a message is its structs' bytes as they are held.
//
// The pieces of work eos-libdsk is given (confined.h):
//   read DRIVER PATH           reads the image, and replies with a Reply
//                              and every Sector;
//   write DRIVER PATH SIDES    writes the Writes of its input, writes the
//                              image out, reads it back, and replies with
//                              a Reply.
#pragma once

#include "sectorservice.h"

#include <array>
#include <cstddef> // libdsk.h uses size_t without including it
#include <cstdint>
#include <libdsk.h>
#include <type_traits>

namespace eos::libdsk {

constexpr const char* kHelper = "eos-libdsk";

// The diskette: 40 tracks a side, eight 512-byte sectors numbered 1 to 8,
// held head 0's tracks first, each track's sectors in order.
constexpr int kTracks = 40;
constexpr int kSectors = 8;
constexpr int kSideSectors = kTracks * kSectors;

// Whether the address is a sector of a diskette of the sides.
inline bool onDiskette(int sides, int head, int track, int sector) {
  return head >= 0 && head < sides && track >= 0 && track < kTracks && sector >= 1 && sector <= kSectors;
}

inline int indexOf(int head, int track, int sector) { return (head * kTracks + track) * kSectors + sector - 1; }
inline int headOf(size_t i) { return static_cast<int>(i / kSideSectors); }
inline int trackOf(size_t i) { return static_cast<int>(i / kSectors % kTracks); }
inline int sectorOf(size_t i) { return static_cast<int>(i % kSectors + 1); }

// A sector as libdsk read it: its result, the system's error behind a
// system error, and its bytes.
struct Sector {
  int32_t err = DSK_ERR_OK;
  int32_t sysErrno = 0;
  std::array<uint8_t, kSectorSize> bytes{};
};
static_assert(sizeof(Sector) == 8 + kSectorSize && std::is_trivially_copyable_v<Sector>);

enum class Failed : int32_t {
  None,
  Open,     // libdsk could not open the image (or, written, open it again)
  Write,    // nor take the write of the sector named
  WriteOut, // nor write the image out
  Sides,    // written, the image reads with other sides
  Differs,  // written, the sector named reads back otherwise than it should
};

// What the helper tells, before the sectors of an image it read.
struct Reply {
  Failed failed = Failed::None;
  int32_t err = DSK_ERR_OK, sysErrno = 0; // why, or how the sector named reads
  int32_t head = 0, track = 0, sector = 0;
  int32_t sides = 0;
  // What writing a sector back gave: whether libdsk writes the format.
  int32_t writeErr = DSK_ERR_OK, writeErrno = 0;
};
static_assert(std::is_trivially_copyable_v<Reply>);

// A sector to be written, as the drive addresses it.
struct Write {
  int32_t head, track, sector;
  std::array<uint8_t, kSectorSize> bytes;
};
static_assert(sizeof(Write) == 12 + kSectorSize && std::is_trivially_copyable_v<Write>);

// The most a reply or a request can be: a whole diskette of both sides.
constexpr size_t kLargestReply = sizeof(Reply) + 2 * kSideSectors * sizeof(Sector);
constexpr size_t kLargestRequest = 2 * kSideSectors * sizeof(Write);

// libdsk's errors as the sector service's status values.
uint8_t statusOf(dsk_err_t err);

// libdsk's geometry of a diskette of one side or two.
DSK_GEOMETRY diskette(int sides);

// The sides the open image holds: libdsk's own probe finds one side on
// double-sided images, so the second side counts when its first track has
// a sector.
int sidesOf(DSK_PDRIVER disk);

// libdsk's progress lines are not the programs' to print.
void quiet();

} // namespace eos::libdsk
