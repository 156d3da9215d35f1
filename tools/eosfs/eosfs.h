// eosfs: the EOS volume in drive 0 as a folder, through FUSE 3.
#pragma once

#include "volume.h"

#include <string>

namespace eos::eosfs {

// Mounts the volume at the mount point (read-only when the volume is) and
// serves it until it is unmounted: in the foreground, or in the background
// once it is mounted. The exit status.
int serve(Volume& volume, const std::string& mountPoint, bool foreground);

} // namespace eos::eosfs
