// What eosfs asks of the kernel, shared with the floor it is measured
// against (bench/floorfs.cpp) so that the two stay alike. The includer
// sets FUSE_USE_VERSION before it includes this.
#pragma once

#include <fuse.h>

#include <cerrno>

namespace eos::eosfs {

// Other programs change the image between calls: the kernel keeps no names
// or attributes. A file removed while open goes at once: the volume has no
// room for the hidden names FUSE would keep it under.
inline void kernelSettings(fuse_config* config) {
  config->entry_timeout = config->attr_timeout = config->negative_timeout = 0;
  config->hard_remove = 1;
}

// One flat folder of plain files: no folders, links or special files. The
// volume keeps no owners or modes, and its dates are STOW's: chmod, chown
// and utimens succeed and change nothing, so that copying tools carry on.
inline void plainFiles(fuse_operations& ops) {
  ops.mkdir = [](const char*, mode_t) { return -EPERM; };
  ops.mknod = [](const char*, mode_t, dev_t) { return -EPERM; };
  ops.symlink = [](const char*, const char*) { return -EPERM; };
  ops.link = [](const char*, const char*) { return -EPERM; };
  ops.chmod = [](const char*, mode_t, fuse_file_info*) { return 0; };
  ops.chown = [](const char*, uid_t, gid_t, fuse_file_info*) { return 0; };
  ops.utimens = [](const char*, const timespec*, fuse_file_info*) { return 0; };
}

} // namespace eos::eosfs
