// The standard descriptors 0, 1 and 2 of a farm program.
//
// A program started with one of them closed (`prog >&-`, a careless parent) would hand that
// number to the next file it opens: the single-instance lock or a log file would then take
// the place of its standard output, and every echoed line would land in that file. Each
// program therefore calls OpenStandardDescriptors first thing in main, before anything else is
// opened, as OpenSSH's daemons do: a closed standard descriptor is opened on /dev/null, so
// output meant for it is thrown away and no file of the program ever gets its number.
// Not thread-safe: call it while the process has one thread.
#pragma once

#include "NetUtils/AtomicWrite.h"

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed; open ones are left as
// they are. Fails, saying why, when /dev/null cannot be opened: the program must then end
// before it opens anything.
FileResult OpenNullOnClosedStandardDescriptors();

// The same for a program's main: on failure writes "<programName>: <why>" to standard error
// (when that is open) and returns false, and main returns its failure exit code.
bool OpenStandardDescriptors(const char* programName);
