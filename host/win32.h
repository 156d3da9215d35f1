// What the Windows backends share: the errno a Windows error stands for, so
// that a failure's reason line reads as it does on other hosts, and a file's
// identity from its handle.
#pragma once

#include "fileid.h"

#include <windows.h>

namespace eos {

int errnoOf(DWORD error);
// Sets errno from GetLastError() and returns false, for a failed call.
bool failWithLastError();
bool fileIdOfHandle(HANDLE handle, FileId& id);
// A handle of the file or folder a path names that asks for no access, only
// to look at what it is; INVALID_HANDLE_VALUE with errno set.
HANDLE openToLookAt(const char* path);

} // namespace eos
