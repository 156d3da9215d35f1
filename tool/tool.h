// What every program shares around its own work: its name, exit statuses,
// the banner's attribution, numeric and name arguments, and a checked stdout.
#pragma once

#include "progname.h"

#include <cstdint>
#include <cstdio>

namespace eos {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2; // the run ended on a usage text or an argument message

// The attribution that follows "NAME version - " in every banner; it names
// no host system, so that a usage text is the same bytes on every host.
constexpr const char* kAttribution = "ADAM EOS disk and text tools";

// Room of the fixed name fields: 254 characters and the string end.
constexpr int kNameField = 255;

// A program as runTool runs it.
struct Tool {
  const char* name;
  const char* version; // its own, as its banner shows it
  void (*usage)();     // prints the banner and the usage text
  int (*main)(int argc, char* argv[]);
  // The line --help adds after the usage text on the settings the program
  // reads; nullptr for none.
  const char* environment = nullptr;
};

// What --help says of the settings of the programs that use drive 0.
constexpr const char* kDriveEnvironment =
    "EOS_DRIVE: the image of drive 0; EOS_MEDIUM: disk or datapack, if its name and size do not tell\n";

// Runs a program: sets its name for messages, makes standard output line
// buffered whatever it goes to, answers "--help" (the usage text, then the
// environment line) and
// "--version" (the banner line) given as the only argument, and closes
// stdout at the end. A run whose output could not be written ends with
// kExitFailure: quietly when it went to a pipe that was closed, which lets
// the run finish its work instead of killing it part-way.
int runTool(const Tool& tool, int argc, char* argv[]);

// A decimal argument: leading white space, one optional sign, digits up to the
// first other character (none gives 0), accumulated in 32 bits with wrap-around
// and cut to its low 16 bits as a signed number.
int16_t parseNumber(const char* text);

// Whether an argument is a whole decimal number: one optional sign, then
// digits and nothing else. Where a number chooses what is written or
// destroyed, anything else is refused rather than read as whatever its
// leading digits say ("1O" is not 1, "" is not 0).
bool isWholeNumber(const char* text);

// Copies an argument into a fixed name field; false when it does not fit.
bool copyName(char (&field)[kNameField], const char* arg);

// What a program says when copyName refuses an argument (exit kExitUsage).
constexpr const char* kArgumentTooLong = "Argument too long: at most 254 characters\n";

// The arguments of a program that takes one EOS name (ERASE, UNERASE): the
// name copied into its field; false after the usage text (not one
// argument) or the message on a name too long.
inline bool takeOneName(int argc, char* argv[], char (&field)[kNameField], void (*usage)()) {
  if (argc != 2) {
    usage();
    return false;
  }
  if (!copyName(field, argv[1])) {
    std::fputs(kArgumentTooLong, stdout);
    return false;
  }
  return true;
}

} // namespace eos
