// The `console` object of a transform's interpreter.
//
// Contract:
//  - console.log, debug, info, error and warn convert each argument to a
//    string (ECMAScript ToString, which may run the value's toString and
//    throw) and write them, separated by single blanks, as one line to the
//    heap's ConsoleSink (standard output unless one is given). error and
//    warn write to standard output too: the error log belongs to the
//    program.
//  - console.dir, time, timeEnd, trace and assert do nothing.
//  - Each line reaches the sink whole, in one call.
#pragma once

#include <duktape.h>

#include <string_view>

namespace quorvelle {

// Defines the global `console`; runs in a protected call.
void InstallConsole(duk_context* ctx);

// The sink used when none is given: one write(2) per line to standard
// output, so lines never interleave with the information log's.
void WriteConsoleLineToStdout(std::string_view line);

}  // namespace quorvelle
