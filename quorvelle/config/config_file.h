// The TOML configuration file: decoding it into a configOptions record and
// merging that record into the one built from the flags.
// configOptions::LoadConfigFile (options.h) puts these together with the
// start-up tables.
//
// Key matching, for the top-level table and for the tables of the script and
// mapping lists alike: a key names the field whose name equals it exactly;
// failing that, the first field in record order whose name equals it without
// regard to case (Unicode simple case folding, so "ſ" U+017F matches "s" and
// the Kelvin sign U+212A matches "k"). A field's name is its file key
// ("mongo-url", "elasticsearch-max-conns", ...) or, for Version, Gzip,
// Verbose, Resume, Replay, ElasticMajorVersion, ConfigFile, Script, Mapping,
// Workers and Worker, the field name itself; so "gzip", "GZIP" and "Gzip"
// all set Gzip. Keys inside script tables are namespace and script, inside
// mapping tables namespace, index and type. Keys that match nothing are
// ignored. When two keys reach the same field, the later one in the file
// wins.
//
// Values must have the field's TOML type: string, integer (64-bit),
// boolean, array of strings, or array of tables for script and mapping
// ([[script]] tables and inline arrays of inline tables alike).
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"
#include "quorvelle/config/options.h"

namespace quorvelle {

// Decodes TOML text into *out, setting only the fields the text names.
// Errors:
//   "Near line <n> (last key parsed '<key>'): <cause>" for a syntax error,
//     with the line of the error, the dotted path of the last key read
//     before it and the TOML reader's description;
//   "type mismatch for '<key>' (line <n>): expected <kind>, found <type>"
//     where <key> is the key as written (with [i] and .key for list entries
//     and their keys), <kind> one of string, integer, boolean,
//     array of strings, array of tables, table, and <type> the TOML type of
//     the value (string, integer, float, boolean, date, time, date-time,
//     array, table).
// On error *out may be partly set.
common::Status DecodeConfigText(std::string_view text, configOptions* out);

// The whole file, or the error "open <path>: <reason>" / "read <path>:
// <reason>" with the system's reason in lower case ("no such file or
// directory", "permission denied", "is a directory").
common::Result<std::string> ReadConfigFile(const std::string& path);

// Merges the record decoded from the file into *flags (the record after the
// command line): texts and integers from the file where the flags left them
// empty or 0; dropped-databases and dropped-collections on only when both
// sides leave them on; the other booleans on when either side turns them on;
// resume-name from the file only when the flags gave none and the merged
// resume is on; file-namespaces from the file only when the merged
// index-files is on; workers and elasticsearch-hosts from the file always.
// Version, ConfigFile, ElasticMajorVersion, Script and Mapping are not
// merged. The lists are moved out of *file.
void MergeConfigFile(configOptions* file, configOptions* flags);

}  // namespace quorvelle
