// The integer literals of a script's source text.
//
// Duktape keeps every number as a double, so the interpreter cannot say
// whether a value came from an integer literal (stored as a 64-bit integer)
// or from arithmetic (stored as a double). The live views recover that from
// the source: a written integral value that the script spells as an integer
// literal somewhere is taken for one.
//
// Contract:
//  - Answers the values of every numeric literal written with digits only,
//    without fraction or exponent: decimal, 0x hexadecimal, 0o octal, 0b
//    binary and legacy octal (leading 0), sorted and without repeats.
//    "5.0", "5e0" and ".5" are not integer literals.
//  - Digits inside strings, comments, regular expression literals and
//    identifiers are not literals. Telling a regular expression from a
//    division is done the usual way, by the token before it; a misreading
//    only changes which values count as literals, never what runs.
//  - Never fails: any text, valid JavaScript or not, gives some list.
#pragma once

#include <string_view>
#include <vector>

namespace quorvelle {

std::vector<double> ScanIntegerLiterals(std::string_view source);

}  // namespace quorvelle
