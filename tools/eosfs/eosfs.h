// eosfs: the EOS volume in drive 0 as a folder, through FUSE 3.
#pragma once

#include "folder.h"

#include <string>
#include <vector>

struct fuse;

namespace eos::eosfs {

// The folder, ready to be mounted with FUSE's own mount options (those
// eosfs does not take itself, such as allow_other). FUSE says why when it
// refuses one.
class Server {
public:
  Server(Folder& folder, const std::vector<std::string>& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool valid() const { return fuse_ != nullptr; }

  // Mounts the folder and serves it until it is unmounted, by fusermount3
  // -u or by SIGINT, SIGTERM or SIGHUP: in the foreground, or in the
  // background once it is mounted. The exit status.
  int serve(const std::string& mountPoint, bool foreground);

private:
  struct fuse* fuse_ = nullptr;
};

} // namespace eos::eosfs
