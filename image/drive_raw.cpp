/*
 * Serves sectors straight from an open file or device: sectorOffset turns head, track and sector
 * into a byte offset, and one shared loop moves the bytes through readAt or writeAt. Each
 * operation answers with a status byte, and the text of a system error goes to the log. The size
 * that bounds both reads and writes is taken at opening and refreshed through seen.
 */
#include "drive.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace eos {

namespace {

// A raw image: each sector at its offset in the file, moved in place.
class RawStore final : public ImageStore {
public:
  RawStore(const ImageFile& file, DriveLog& log)
      : fd_(file.fd), writable_(file.writable), readOnlyReason_(file.readOnlyReason), medium_(file.medium),
        size_(file.size), log_(log) {}

  uint8_t readSector(int head, int track, int sector, SectorBuffer buffer) override {
    const std::optional<int64_t> offset = sectorOffset(medium_, head, track, sector, size_);
    if (!offset)
      return kStatusSectorNotFound;
    return transfer([&](int64_t done) {
      return readAt(fd_, buffer.data() + done, static_cast<size_t>(kSectorSize - done), *offset + done);
    }, "cannot read");
  }

  uint8_t writeSector(int head, int track, int sector, ConstSectorBuffer buffer) override {
    const std::optional<int64_t> offset = sectorOffset(medium_, head, track, sector, size_);
    if (!offset)
      return kStatusSectorNotFound;
    // Tested after the offset, so a sector off the medium is not found even on a read-only image.
    if (!writable_) {
      log_.reason("cannot write", std::strerror(readOnlyReason_));
      return kStatusWriteProtected;
    }
    return transfer([&](int64_t done) {
      return writeAt(fd_, buffer.data() + done, static_cast<size_t>(kSectorSize - done), *offset + done);
    }, "cannot write");
  }

  uint8_t flush() override {
    // A read-only image counts as flushed without flushFile being called.
    if (!writable_ || flushFile(fd_))
      return kStatusOk;
    log_.reason("cannot flush", std::strerror(errno));
    return kStatusIoError;
  }

  int64_t size() const override { return size_; }

  std::string format() const override { return ""; }

  void seen(const FileFacts& st) override {
    if (st.regular)
      size_ = st.size;
  }

private:
  // Repeats step until the sector is whole, as one call may move only part of it: after 100 bytes,
  // the next call starts 100 further on in both buffer and file.
  template <typename Step> uint8_t transfer(Step step, const char* failing) {
    int64_t done = 0;
    while (done < kSectorSize) {
      const int64_t n = step(done);
      if (n < 0) {
        log_.reason(failing, std::strerror(errno));
        return kStatusIoError;
      }
      if (n == 0)
        return kStatusSectorNotFound; // the image shrank under us
      done += n;
    }
    return kStatusOk;
  }

  // Borrowed: nothing in this class closes it, so it must stay open while the store is in use.
  int fd_;
  bool writable_;
  int readOnlyReason_;
  Medium medium_;
  int64_t size_; // the image never grows: a sector past it is not found
  DriveLog& log_;
};

} // namespace

std::unique_ptr<ImageStore> openRawStore(const ImageFile& file, DriveLog& log) {
  return std::make_unique<RawStore>(file, log);
}

} // namespace eos
