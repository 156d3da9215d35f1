/*
 * Supplies fixed POSIX answers; nothing here touches the file system.
 */
#include "hostpath.h"

namespace eos {

const char* const kPathSeparators = "/";
const bool kNamesIgnoreCase = false;

bool isHiddenFile(const char*) { return false; }

} // namespace eos
