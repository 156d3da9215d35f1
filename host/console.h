// Standard output as a run uses it: the program's bytes as they are, no line
// end translated, each line written out at once whatever it goes to, and a
// reader that went away told apart from other failures to write.
#pragma once

namespace eos {

// Sets up the standard streams before a run prints anything.
void prepareConsole();

// Whether standard output failed because the pipe it went to was closed,
// which ends a run quietly.
bool outputPipeClosed();

} // namespace eos
