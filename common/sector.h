// The sector service: moves one 512-byte sector of drive 0, addressed by head,
// track and sector, and answers with a status byte. On this host drive 0 is the
// image named by EOS_DRIVE, a disk or a data pack (medium.h); tests put their
// own service in its place.
#pragma once

#include <cstdint>
#include <span>
#include <sys/stat.h>

namespace eos {

constexpr int kSectorSize = 512;

// Status values of the sector service.
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusWriteProtected = 0x03;
constexpr uint8_t kStatusSectorNotFound = 0x04;
constexpr uint8_t kStatusIoError = 0x20;
constexpr uint8_t kStatusNotReady = 0x80;

using SectorBuffer = std::span<uint8_t, kSectorSize>;
using ConstSectorBuffer = std::span<const uint8_t, kSectorSize>;

class SectorService {
public:
  virtual ~SectorService() = default;
  virtual uint8_t readSector(int head, int track, int sector, SectorBuffer buffer) = 0;
  virtual uint8_t writeSector(int head, int track, int sector, ConstSectorBuffer buffer) = 0;
  // Makes every write so far durable; a status like the others.
  virtual uint8_t flush() = 0;
};

enum class DriveAccess { ReadOnly, ReadWrite };

// How the image is opened on first use: read-only programs never ask for write
// access, so a read-only image serves them.
void setDriveAccess(DriveAccess access);

// The service drive 0 goes through: the EOS_DRIVE image unless a test installed
// its own with setSectorService (nullptr puts the image back).
SectorService& sectorService();

// Drive 0 for the length of one operation of a program that works on the
// image in many (eosfs): opened and locked, shared to read and exclusive to
// change, when the operation first needs it, then closed and unlocked when
// it ends, so that other runs can use the image in between and each
// operation sees it as it is then.
class DriveSession {
public:
  explicit DriveSession(DriveAccess access);
  ~DriveSession();
  DriveSession(const DriveSession&) = delete;
  DriveSession& operator=(const DriveSession&) = delete;
};

// Whether path names the file that EOS_DRIVE names (the same file, by device
// and inode, whatever the name or link): a host file must never be written
// over the image itself.
bool isDriveImage(const char* path);
// The same for a file already looked at.
bool isDriveImage(const struct stat& file);
void setSectorService(SectorService* service);

} // namespace eos
