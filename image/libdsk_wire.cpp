/*
 * Maps libdsk's error codes to the sector service's statuses, builds the geometry passed to
 * libdsk, and probes an open image for its second side.
 */
#include "libdsk_wire.h"

namespace eos::libdsk {

namespace {

void silent(const char*) {}
void silentEnd() {}

} // namespace

uint8_t statusOf(dsk_err_t err) {
  switch (err) {
  case DSK_ERR_OK:
    return kStatusOk;
  case DSK_ERR_NOTRDY:
  case DSK_ERR_CHANGED:
  case DSK_ERR_BADMEDIA:
    return kStatusNotReady;
  case DSK_ERR_NOADDR:
  case DSK_ERR_NODATA:
  case DSK_ERR_SEEKFAIL:
  case DSK_ERR_BADPARM:
    return kStatusSectorNotFound;
  case DSK_ERR_RDONLY:
  case DSK_ERR_ACCESS:
  case DSK_ERR_NOTIMPL:
    return kStatusWriteProtected;
  default:
    return kStatusIoError;
  }
}

DSK_GEOMETRY diskette(int sides) {
  DSK_GEOMETRY geometry {};
  // Any count other than 2 gets the one-sided format.
  dg_stdformat(&geometry, sides == 2 ? FMT_320K : FMT_160K, nullptr, nullptr);
  return geometry;
}

int sidesOf(DSK_PDRIVER disk) {
  const DSK_GEOMETRY geometry = diskette(2);
  DSK_FORMAT id {};
  // Any error reading an ID at cylinder 0, head 1 yields 1, so an unreadable second side counts as
  // absent.
  return dsk_psecid(disk, &geometry, 0, 1, &id) == DSK_ERR_OK ? 2 : 1;
}

void quiet() { dsk_reportfunc_set(silent, silentEnd); }

} // namespace eos::libdsk
