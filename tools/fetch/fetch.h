// FETCH: copies one EOS file, or every EOS file, from the volume to host files.
#pragma once

#include "eosdir.h"
#include "tool.h"

#include <cstdint>

namespace eos::fetch {

using NameField = decltype(EOS_FCB::fileName);

// The naming routines, for the tests. Each reads a fileName up to its 0x03 or
// to the end of the 12-byte field, whichever comes first.

// 1 when cString and the EOS name agree up to the end of the shorter one.
int16_t cmpString(const char* cString, const NameField& aString);
// The DOS 8.3 name for an EOS name: up to 8 characters looked at for the base,
// a dot, up to 3 for the extension; characters a DOS name cannot hold are
// left out but still counted.
int16_t convertName(const NameField& in, char (&out)[kNameField]);
int16_t isDosFileChar(uint8_t c);
// The EOS name as a C string.
int16_t eos2c(const NameField& s1, char (&s2)[kNameField]);

int main(int argc, char* argv[]);

// Its name, version, usage text and main, for runTool.
extern const Tool tool;

} // namespace eos::fetch
