// eos-libdsk: libdsk's side of the libdsk drive, in a process of its own
// under the limits the drive gives it (confined.h), so that an image that
// crashes libdsk, or sends it round without end, ends this process and not
// the program. It reads an image, or writes one, as libdsk_wire.h says,
// and opens nothing but the file it is named.
#include "confined.h"
#include "libdsk_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// Built with AddressSanitizer, a crash of libdsk's is still told as the
// crash it is, as in a plain build.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_abort=0"; }

namespace eos::libdsk {

namespace {

bool put(const void* data, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t done = ::write(1, bytes, n);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return false;
    bytes += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

bool send(const Reply& reply, const std::vector<Sector>& sectors = {}) {
  return put(&reply, sizeof reply) && put(sectors.data(), sectors.size() * sizeof(Sector));
}

// The writes on standard input, at most a diskette's; false for input that
// is not whole writes.
bool received(std::vector<Write>& writes) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(0, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 || bytes.size() + static_cast<size_t>(got) > kLargestRequest)
      return false;
    if (got == 0)
      break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  if (bytes.size() % sizeof(Write) != 0)
    return false;
  writes.resize(bytes.size() / sizeof(Write));
  if (!writes.empty())
    std::memcpy(writes.data(), bytes.data(), bytes.size());
  return true;
}

DSK_PDRIVER openImage(const char* path, const char* driver, dsk_err_t& err) {
  DSK_PDRIVER disk = nullptr;
  err = dsk_open(&disk, path, driver, nullptr);
  if (err == DSK_ERR_OK)
    dsk_set_retry(disk, 1); // the block layer's three tries are the tries
  return err == DSK_ERR_OK ? disk : nullptr;
}

std::vector<Sector> readAll(DSK_PDRIVER disk, int sides) {
  const DSK_GEOMETRY geometry = diskette(sides);
  std::vector<Sector> sectors(static_cast<size_t>(sides) * kSideSectors);
  for (size_t i = 0; i < sectors.size(); ++i) {
    errno = 0;
    sectors[i].err = dsk_pread(disk, &geometry, sectors[i].bytes.data(), trackOf(i), headOf(i), sectorOf(i));
    sectors[i].sysErrno = errno;
  }
  return sectors;
}

// Reads every sector. An image is never closed after it is read, as libdsk
// writes some formats out when they are closed.
bool readImage(const char* path, const char* driver) {
  Reply reply;
  dsk_err_t err = DSK_ERR_OK;
  DSK_PDRIVER disk = openImage(path, driver, err);
  // The file it opens is whole and the program's own copy: a system error
  // is the image's data ending early, whatever errno libdsk's own lookups
  // left behind.
  if (!disk) {
    reply.failed = Failed::Open;
    reply.err = err == DSK_ERR_SYSERR ? DSK_ERR_CORRUPT : err;
    return send(reply);
  }
  reply.sides = sidesOf(disk);
  const std::vector<Sector> sectors = readAll(disk, reply.sides);
  // A sector written back with its own bytes tells whether libdsk writes
  // the format at all; the copy it goes to is the program's to throw away.
  const auto sound = std::find_if(sectors.begin(), sectors.end(), [](const Sector& s) { return s.err == 0; });
  if (sound != sectors.end()) {
    const size_t i = static_cast<size_t>(sound - sectors.begin());
    const DSK_GEOMETRY geometry = diskette(reply.sides);
    errno = 0;
    reply.writeErr = dsk_pwrite(disk, &geometry, sound->bytes.data(), trackOf(i), headOf(i), sectorOf(i));
    reply.writeErrno = errno;
  }
  return send(reply, sectors);
}

// Writes the sectors given, writes the image out, and opens it again to
// see that each sector reads as it should: a sector written as written,
// any other as it read before, the bytes of a sound sector or an error of
// the same kind.
bool writeImage(const char* path, const char* driver, int sides, const std::vector<Write>& writes) {
  Reply reply;
  const auto fail = [&](Failed step, dsk_err_t err) {
    reply.failed = step;
    reply.err = err;
    reply.sysErrno = errno;
    return send(reply);
  };
  dsk_err_t err = DSK_ERR_OK;
  DSK_PDRIVER disk = openImage(path, driver, err);
  if (!disk)
    return fail(Failed::Open, err);
  if ((reply.sides = sidesOf(disk)) != sides)
    return fail(Failed::Sides, DSK_ERR_OK);
  std::vector<Sector> expected = readAll(disk, sides);
  const DSK_GEOMETRY geometry = diskette(sides);
  for (const Write& w : writes) {
    reply.head = w.head;
    reply.track = w.track;
    reply.sector = w.sector;
    if (w.head < 0 || w.head >= sides || w.track < 0 || w.track >= kTracks || w.sector < 1 || w.sector > kSectors)
      return fail(Failed::Write, DSK_ERR_BADPARM);
    if ((err = dsk_pwrite(disk, &geometry, w.bytes.data(), w.track, w.head, w.sector)) != DSK_ERR_OK)
      return fail(Failed::Write, err);
    Sector& now = expected[indexOf(w.head, w.track, w.sector)];
    now.err = DSK_ERR_OK;
    now.bytes = w.bytes;
  }
  if ((err = dsk_close(&disk)) != DSK_ERR_OK)
    return fail(Failed::WriteOut, err);
  if (!(disk = openImage(path, driver, err)))
    return fail(Failed::Open, err);
  if ((reply.sides = sidesOf(disk)) != sides)
    return fail(Failed::Sides, DSK_ERR_OK);
  const std::vector<Sector> after = readAll(disk, sides);
  for (size_t i = 0; i < after.size(); ++i) {
    const Sector& want = expected[i];
    const Sector& got = after[i];
    const bool same = want.err == DSK_ERR_OK ? got.err == DSK_ERR_OK && got.bytes == want.bytes
                                             : statusOf(got.err) == statusOf(want.err);
    if (!same) {
      reply.head = headOf(i);
      reply.track = trackOf(i);
      reply.sector = sectorOf(i);
      errno = got.sysErrno;
      return fail(Failed::Differs, got.err);
    }
  }
  reply.head = reply.track = reply.sector = 0;
  return send(reply);
}

} // namespace

} // namespace eos::libdsk

int main(int argc, char* argv[]) {
  using namespace eos::libdsk;
  const int first = eos::confineSelf(argc, argv);
  const int given = argc - first;
  if (first == 0 || given < 3) {
    std::fprintf(stderr, "%s: libdsk's side of the EOS programs, which run it themselves\n", kHelper);
    return 2;
  }
  quiet();
  const std::string op = argv[first];
  const char* driver = argv[first + 1];
  const char* path = argv[first + 2];
  std::vector<Write> writes;
  int status = 2;
  if (op == "read" && given == 3)
    status = readImage(path, driver) ? 0 : 1;
  else if (op == "write" && given == 4 && received(writes))
    status = writeImage(path, driver, std::atoi(argv[first + 3]), writes) ? 0 : 1;
  // The image read is left open on purpose (see readImage): the process
  // ends without its exit handlers, which would count it as a leak.
  ::_exit(status);
}
