// What a power cut during a run can leave on the volume, and whether that is
// sound. A power cut keeps every write made before the last flush, and of
// the writes after it any subset, in any order.
#pragma once

#include "memorydrive.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace eos::testing {

// Calls check once for every distinct image a power cut could leave at any
// point of a run that started from `before` and reached the drive as
// `events` say: all subsets of the unflushed writes when there are at most
// ten, else the empty and the full one and 300 drawn with a fixed seed.
void forEachPowerCutImage(const std::vector<uint8_t>& before, const std::vector<MemoryDrive::Event>& events,
                          const std::function<void(const std::vector<uint8_t>&)>& check);

// The files a volume lists (entries from 3 up to the free-space entry, not
// deleted), by EOS name, with their contents as FETCH copies them; empty
// when the directory does not load, or when the free space overlaps a listed
// file or runs past the end of the volume.
std::optional<std::map<std::string, std::string>> listedFiles(const std::vector<uint8_t>& image,
                                                              Medium medium = Medium::Disk);

// A sound volume after an interrupted run: it loads; every file of `before`
// is listed intact except those named in mayGo; every other file listed is
// one of `added`, whole. Empty when sound, else what is wrong.
std::string soundness(const std::vector<uint8_t>& image, const std::map<std::string, std::string>& before,
                      const std::map<std::string, std::string>& added, const std::vector<std::string>& mayGo,
                      Medium medium = Medium::Disk);

} // namespace eos::testing
