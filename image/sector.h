// Drive 0: the image named by EOS_DRIVE, a disk or a data pack (medium.h),
// opened, locked and served sector by sector (sectorservice.h) through the
// store of its kind (drive.h); tests put their own service in its place.
#pragma once

#include "fileid.h"
#include "medium.h"
#include "sectorservice.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace eos {

// How the image is opened on first use: read-only programs never ask for write
// access, so a read-only image serves them.
void setDriveAccess(DriveAccess access);

// The service drive 0 goes through: the EOS_DRIVE image unless a test installed
// its own with setSectorService (nullptr puts the image back).
SectorService& sectorService();

// Drive 0 for the length of one operation of a program that works on the
// volume in many (eosfs). The image is opened at the first and stays open;
// each operation holds its lock, shared to read and exclusive to change, for
// its own length, so that other runs can use the image in between, and
// finds the image anew when its name has come to name another file.
class DriveSession {
public:
  explicit DriveSession(DriveAccess access) : hold_(sectorService().begin(access)) {}
  ~DriveSession() { sectorService().end(); }
  DriveSession(const DriveSession&) = delete;
  DriveSession& operator=(const DriveSession&) = delete;
  const DriveHold& hold() const { return hold_; }

private:
  DriveHold hold_;
};

// Drive 0 as the image named on the command line (eosfs) rather than by
// EOS_DRIVE; the drive-not-ready hints then say to name it there.
void setDriveImage(const char* path);

// The image drive 0 is open on, for a line that names it.
struct DriveImage {
  std::string path;
  // The bytes a raw image of it holds: for an archival image, those of the
  // sides it has (163,840 or 327,680).
  int64_t size = 0;
  SizeFit fit = SizeFit::Fits; // a device or an archival image fits at any size
  std::string format;          // an archival image's format, as libdsk names it ("imd")
  bool raw() const { return format.empty(); } // its bytes are the sectors
};
// Empty when drive 0 is no image open: a test's own service, or a drive
// that is not ready.
std::optional<DriveImage> driveImage();

// The bytes of the file drive 0 is open on, as they lie in it, read
// through the descriptor that holds its lock: a second descriptor of the
// file would end a classic record lock when it is closed. False, with
// errno, when no image is open (a test's own service) or it cannot be read.
bool readDriveFile(std::vector<uint8_t>& bytes);

// A reader given an image whose size does not fit its medium says so on
// standard error once a run (misfitHint), when it opens it; the operations
// of a mount (eosfs) do not, as the mount tells its own refusal. A
// directory load holds the note back while it reads, then says it, or drops
// it where its own line on why the directory cannot be read says enough.
void holdMediumNote();
void releaseMediumNote(bool say);

// Whether path names the file that EOS_DRIVE names (the same file, whatever
// the name or link): a host file must never be written over the image itself.
bool isDriveImage(const char* path);
// The same for a file already looked at.
bool isDriveImage(const FileId& file);
void setSectorService(SectorService* service);

} // namespace eos
