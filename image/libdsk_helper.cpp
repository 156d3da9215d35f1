// eos-libdsk: libdsk's side of the libdsk drive, each image read or
// written in a process of its own under the limits the drive gives it
// (confined.h), so that an image that crashes libdsk, or sends it round
// without end, ends that process and not the program. It reads an image,
// or writes one, as libdsk_wire.h says, and opens nothing but the file it
// is named.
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

bool send(const Reply& reply, const std::vector<Sector>& sectors = {}) {
  return eos::handBack(&reply, sizeof reply) && eos::handBack(sectors.data(), sectors.size() * sizeof(Sector));
}

// The writes the input holds; false for input that is not whole writes.
bool received(const std::vector<uint8_t>& bytes, std::vector<Write>& writes) {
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

Sector readOne(DSK_PDRIVER disk, const DSK_GEOMETRY& geometry, size_t i) {
  Sector s;
  errno = 0;
  s.err = dsk_pread(disk, &geometry, s.bytes.data(), trackOf(i), headOf(i), sectorOf(i));
  s.sysErrno = errno;
  return s;
}

std::vector<Sector> readAll(DSK_PDRIVER disk, int sides) {
  const DSK_GEOMETRY geometry = diskette(sides);
  std::vector<Sector> sectors(static_cast<size_t>(sides) * kSideSectors);
  for (size_t i = 0; i < sectors.size(); ++i)
    sectors[i] = readOne(disk, geometry, i);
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
    if (!onDiskette(sides, w.head, w.track, w.sector))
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
  for (size_t i = 0; i < expected.size(); ++i) {
    const Sector& want = expected[i];
    const Sector got = readOne(disk, geometry, i);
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

// One piece of work, in its own process: its exit status.
int work(const std::vector<std::string>& args, const std::vector<uint8_t>& input) {
  quiet();
  std::vector<Write> writes;
  int status = 2;
  if (args.size() == 3 && args[0] == "read")
    status = readImage(args[2].c_str(), args[1].c_str()) ? 0 : 1;
  else if (args.size() == 4 && args[0] == "write" && received(input, writes))
    status = writeImage(args[2].c_str(), args[1].c_str(), std::atoi(args[3].c_str()), writes) ? 0 : 1;
  // The image read is left open on purpose (see readImage): the process
  // ends without its exit handlers, which would count it as a leak.
  ::_exit(status);
}

} // namespace

} // namespace eos::libdsk

int main(int argc, char* argv[]) {
  const int status = eos::serveConfined(argc, argv, eos::libdsk::work);
  if (status == 2)
    std::fprintf(stderr, "%s: libdsk's side of the EOS programs, which run it themselves\n", eos::libdsk::kHelper);
  return status;
}
