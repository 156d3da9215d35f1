/*
 * Tells archival images from raw ones. A file's first bytes are matched against the signatures,
 * then its name against the endings; a device is judged only by whether it is a floppy drive. The
 * overload that takes just a path opens the file for the length of that check, and gives an empty
 * result also when the file cannot be opened.
 */
#include "imageformat.h"

#include <cstring>
#include <strings.h>

namespace eos {

namespace {

struct Signature {
  const char* bytes;
  // Kept explicitly because a signature may contain a zero byte: strlen would give 2 for "TD\0",
  // not 3.
  size_t length;
  ImageFormat format;
};

constexpr ImageFormat kImageDisk{"imd", "an ImageDisk image"};
constexpr ImageFormat kTeleDisk{"tele", "a TeleDisk image"};
constexpr ImageFormat kCopyQM{"copyqm", "a CopyQM image"};
constexpr ImageFormat kCfi{"cfi", "a CFI image", 1};

// What each format's files begin with; TeleDisk's lower-case form is its
// compressed one.
constexpr Signature kSignatures[] = {
    {"IMD ", 4, kImageDisk},
    {"TD\0", 3, kTeleDisk},
    {"td\0", 3, kTeleDisk},
    {"MV - CPC", 8, {"dsk", "a CPCEMU DSK image"}},
    {"EXTENDED CPC DSK", 16, {"edsk", "an extended DSK image"}},
    {"CQ\x14", 3, kCopyQM},
    {"LBS\x01", 4, {"ldbs", "an LDBS image"}},
    {"QRST", 4, {"qrst", "a QRST image"}},
};

struct Ending {
  const char* suffix;
  ImageFormat format;
};

// CFI has no signature; the others' names tell what a new image is made in.
constexpr Ending kEndings[] = {{".imd", kImageDisk}, {".td0", kTeleDisk}, {".cqm", kCopyQM}, {".cfi", kCfi}};

} // namespace

std::optional<ImageFormat> archivalFormatByName(const char* path) {
  const size_t length = std::strlen(path);
  for (const Ending& ending : kEndings) {
    const size_t n = std::strlen(ending.suffix);
    // The length test keeps the pointer from falling before the start of a short path. Case is
    // ignored, so "A.IMD" matches ".imd".
    if (length >= n && ::strcasecmp(path + length - n, ending.suffix) == 0)
      return ending.format;
  }
  return std::nullopt;
}

std::optional<ImageFormat> archivalFormat(int fd, const char* path, const FileFacts& st) {
  if (st.device)
    return st.floppy ? std::optional(ImageFormat{"floppy", "a floppy drive"}) : std::nullopt;
  // Holds the longest signature, 16 bytes. Bytes past a short file's end stay zero, so got is
  // compared too: otherwise a two-byte file "TD" would match "TD\0". A failed read gives a
  // negative got, matches no signature and leaves the name to decide.
  char head[16] = {};
  const int64_t got = readAt(fd, head, sizeof head, 0);
  for (const Signature& signature : kSignatures)
    if (got >= static_cast<int64_t>(signature.length) && std::memcmp(head, signature.bytes, signature.length) == 0)
      return signature.format;
  return archivalFormatByName(path);
}

std::optional<ImageFormat> archivalFormat(const char* path) {
  const int fd = openImageFile(path, false);
  if (fd < 0)
    return std::nullopt;
  FileFacts st;
  const std::optional<ImageFormat> format =
      factsOf(fd, st) && (st.regular || st.device) ? archivalFormat(fd, path, st) : std::nullopt;
  closeImageFile(fd);
  return format;
}

} // namespace eos
