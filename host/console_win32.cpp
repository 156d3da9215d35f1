#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// The C runtime does not expand wildcards in the arguments: STOW matches its
// pattern itself, as on DOS, so that "STOW *.TXT" works unquoted.
extern "C" {
int _dowildcard = 0;
}

namespace eos {

namespace {

bool toPipe = false; // known before stdout is closed, which closes its handle

} // namespace

void prepareConsole() {
  toPipe = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_PIPE;
  // Binary mode: a line ends in the one byte the program writes, on the
  // console, in a redirected file and in a pipe, as on every other host.
  // Files a program opens itself are binary too.
  _fmode = _O_BINARY;
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The runtime takes line buffering for full buffering; unbuffered, each
  // call is written at once, so a line is out no later than its end.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

// No signal comes with a closed pipe here: the write that failed says it,
// with EPIPE where the reader had gone, EINVAL where it was going (the
// runtime has no errno of its own for "the pipe is being closed").
bool outputPipeClosed() { return toPipe && (errno == EPIPE || errno == EINVAL); }

} // namespace eos
