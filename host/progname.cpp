/*
 * Keeps one process-wide name, eos until replaced, to head failure lines; only the pointer is
 * stored, so its text must outlive every use.
 */
#include "progname.h"

#include <cstdio>
#include <cstring>

namespace eos {

namespace {

const char* currentName = "eos";

} // namespace

const char* programName() { return currentName; }

void setProgramName(const char* name) { currentName = name; }

void hostFailure(const char* what, const char* object, int err) {
  std::fprintf(stderr, "%s: %s %s: %s\n", currentName, what, object, std::strerror(err));
}

} // namespace eos
