/*
 * Sets the Windows path rules: three separators, and names ignoring case.
 */
#include "hostpath.h"

namespace eos {

const char* const kPathSeparators = "\\/:";
const bool kNamesIgnoreCase = true;

} // namespace eos
