// The running program's name, which every message it writes goes under,
// and the line a failure with a host cause adds on standard error.
#pragma once

namespace eos {

const char* programName();
// The name messages go under; runTool sets it, tests running a program's
// routines in process too.
void setProgramName(const char* name);

// The line a failure with a host cause adds on standard error, beside the
// program's own message: "NAME: what object: the system's reason".
void hostFailure(const char* what, const char* object, int err);

} // namespace eos
