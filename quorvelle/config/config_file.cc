/*
 * Reads a TOML configuration file into a scratch configOptions and merges that into the one
 * already filled from the command line. LoadConfigFile drives the steps: read the bytes, parse
 * them, send each root entry in file order through a name table to a decoder picked by the field's
 * type, then merge field by field. Unknown keys are skipped, while the first value of a wrong type
 * ends decoding with its key and line. A syntax error takes a separate path that parses shorter
 * and shorter prefixes of the text to name the last key read.
 */
#include "quorvelle/config/config_file.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>
#include <vector>

#include "common/log.h"
#include "common/utf8.h"

namespace quorvelle {
namespace {

using TextList = std::optional<std::vector<std::string>>;
using ScriptList = std::optional<std::vector<javascript>>;
using MappingList = std::optional<std::vector<indexTypeMapping>>;

using FieldRef = std::variant<std::string configOptions::*, int64_t configOptions::*, bool configOptions::*,
                              TextList configOptions::*, ScriptList configOptions::*, MappingList configOptions::*>;

// Pairs a key name with a member pointer. The pointer's type selects the decoder, so it also fixes
// which TOML type the key accepts. A new option needs a row here and, to reach the final options,
// a step in MergeConfigFile or LoadConfigFile.
struct FileField {
  std::string_view name;
  FieldRef field;
};

// Record order: the case-insensitive match takes the first of these.
const FileField kFileFields[] = {
    {"mongo-url", &configOptions::MongoUrl},
    {"mongo-pem-file", &configOptions::MongoPemFile},
    {"mongo-oplog-database-name", &configOptions::MongoOpLogDatabaseName},
    {"mongo-oplog-collection-name", &configOptions::MongoOpLogCollectionName},
    {"mongo-cursor-timeout", &configOptions::MongoCursorTimeout},
    {"elasticsearch-url", &configOptions::ElasticUrl},
    {"elasticsearch-pem-file", &configOptions::ElasticPemFile},
    {"elasticsearch-api-key", &configOptions::ElasticApiKey},
    {"resume-name", &configOptions::ResumeName},
    {"namespace-regex", &configOptions::NsRegex},
    {"namespace-exclude-regex", &configOptions::NsExcludeRegex},
    {"cluster-name", &configOptions::ClusterName},
    {"dead-letter-file", &configOptions::DeadLetterFile},
    {"http-listen", &configOptions::HttpListen},
    {"health-unreachable-seconds", &configOptions::HealthUnreachableSeconds},
    {"Version", &configOptions::Version},
    {"Gzip", &configOptions::Gzip},
    {"Verbose", &configOptions::Verbose},
    {"Resume", &configOptions::Resume},
    {"resume-write-unsafe", &configOptions::ResumeWriteUnsafe},
    {"Replay", &configOptions::Replay},
    {"dropped-databases", &configOptions::DroppedDatabases},
    {"dropped-collections", &configOptions::DroppedCollections},
    {"index-files", &configOptions::IndexFiles},
    {"file-highlighting", &configOptions::FileHighlighting},
    {"copy", &configOptions::Copy},
    {"copy-again", &configOptions::CopyAgain},
    {"elasticsearch-max-conns", &configOptions::ElasticMaxConns},
    {"elasticsearch-retry-seconds", &configOptions::ElasticRetrySeconds},
    {"elasticsearch-max-docs", &configOptions::ElasticMaxDocs},
    {"elasticsearch-max-bytes", &configOptions::ElasticMaxBytes},
    {"elasticsearch-max-seconds", &configOptions::ElasticMaxSeconds},
    {"elasticsearch-hosts", &configOptions::ElasticHosts},
    {"ElasticMajorVersion", &configOptions::ElasticMajorVersion},
    {"tailer-channel-size", &configOptions::ChannelSize},
    {"fetch-batch-size", &configOptions::FetchBatchSize},
    {"max-file-size", &configOptions::MaxFileSize},
    {"copy-workers", &configOptions::CopyWorkers},
    {"encode-threads", &configOptions::EncodeThreads},
    {"ConfigFile", &configOptions::ConfigFile},
    {"Script", &configOptions::Script},
    {"Mapping", &configOptions::Mapping},
    {"file-namespaces", &configOptions::FileNamespaces},
    {"copy-namespaces", &configOptions::CopyNamespaces},
    {"Workers", &configOptions::Workers},
    {"Worker", &configOptions::Worker},
};

// The same pairing for tables inside an array. Their fields are all text, so one plain member
// pointer type is enough and no variant is needed.
template <class Entry>
struct EntryField {
  std::string_view name;
  std::string Entry::*field;
};

const EntryField<javascript> kScriptFields[] = {
    {"namespace", &javascript::Namespace},
    {"script", &javascript::Script},
};

const EntryField<indexTypeMapping> kMappingFields[] = {
    {"namespace", &indexTypeMapping::Namespace},
    {"index", &indexTypeMapping::Index},
    {"type", &indexTypeMapping::Type},
};

// Changes only A to Z: 'G' is 71, and 71 - 65 + 97 is 103, 'g'. The cast keeps a single byte,
// which is why EqualFold turns away code points from 0x80 up before calling this.
char LowerAscii(char32_t c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c); }

// Unicode simple case folding against an ASCII name: beside the ASCII
// letters, only U+017F (long s) and U+212A (Kelvin sign) fold onto ASCII.
bool EqualFold(std::string_view key, std::string_view ascii_name) {
  // Counts matched characters of the name while `key` shrinks by whole code points. The two can
  // differ in byte length and still match: a long s takes two bytes in the key against one in the
  // name, so lengths cannot be compared up front.
  size_t i = 0;
  while (!key.empty()) {
    if (i == ascii_name.size()) return false;
    // Decode reads the first byte without checking, so the loop's test for an empty key has to
    // come before it.
    const common::utf8::Decoded d = common::utf8::Decode(key);
    if (!d.valid) return false;
    key.remove_prefix(d.width);
    char32_t c = d.code_point;
    if (c == 0x17F) {
      c = 's';
    } else if (c == 0x212A) {
      c = 'k';
    } else if (c >= 0x80) {
      return false;
    }
    if (LowerAscii(c) != LowerAscii(static_cast<unsigned char>(ascii_name[i]))) return false;
    ++i;
  }
  // The key may be only a start of the name: "mongo" against "mongo-url" ends here with i at 5 of
  // 9, which is no match.
  return i == ascii_name.size();
}

// The index of the field `key` names, exact match first; -1 for none.
template <class Field, size_t N>
int MatchField(const Field (&fields)[N], std::string_view key) {
  // The exact pass covers the whole table before any folding, so a row that differs in case cannot
  // take a key that a later row spells exactly.
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].name == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualFold(key, fields[i].name)) return static_cast<int>(i);
  }
  return -1;
}

const char* TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// `key` is the path built up by the callers, such as "Script[0].namespace" with a zero-based
// index, and the line is where the offending value starts in the file.
common::Status Mismatch(const std::string& key, const toml::node& node, const char* expected) {
  return common::Status::Error(common::Sprintf("type mismatch for '%s' (line %u): expected %s, found %s", key.c_str(),
                                               static_cast<unsigned>(node.source().begin.line), expected,
                                               TypeName(node)));
}

// Strict order: equal positions are not before each other. std::stable_sort requires this, and
// Consider uses it to keep the earlier candidate on a tie.
bool Before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// The table's entries in the order they appear in the file; toml++ keeps
// them sorted by key.
std::vector<std::pair<const toml::key*, const toml::node*>> InFileOrder(const toml::table& table) {
  // The pairs point into `table`, which must outlive them and stay unchanged.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // File order decides which type error is reported first. It also settles two spellings of one
    // option: with "Gzip = true" followed by "gzip = false", both reach the same field and the
    // later line wins.
    return Before(a.first->source().begin, b.first->source().begin);
  });
  return entries;
}

common::Status DecodeText(const std::string& key, const toml::node& node, std::string* out) {
  const auto* value = node.as_string();
  if (value == nullptr) return Mismatch(key, node, "string");
  *out = value->get();
  return common::Status();
}

// Collects into a local list and assigns it only when every element is a string, so an error
// leaves `*out` as it was. An empty array still sets the optional, which keeps "given but empty"
// apart from "not given".
common::Status DecodeTextList(const std::string& key, const toml::node& node, TextList* out) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return Mismatch(key, node, "array of strings");
  std::vector<std::string> values;
  for (size_t i = 0; i < array->size(); ++i) {
    std::string value;
    common::Status decoded = DecodeText(common::Sprintf("%s[%zu]", key.c_str(), i), (*array)[i], &value);
    if (!decoded.ok()) return decoded;
    values.push_back(std::move(value));
  }
  *out = std::move(values);
  return common::Status();
}

// Accepts [[name]] tables and arrays of inline tables alike. Keys inside an entry are matched like
// root keys and unknown ones are skipped; a missing key is no error and leaves its field as the
// entry started. As with text lists, `*out` changes only when all entries decode.
template <class Entry, size_t N>
common::Status DecodeEntries(const std::string& key, const toml::node& node, const EntryField<Entry> (&fields)[N],
                             std::optional<std::vector<Entry>>* out) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return Mismatch(key, node, "array of tables");
  std::vector<Entry> entries;
  for (size_t i = 0; i < array->size(); ++i) {
    const std::string entry_key = common::Sprintf("%s[%zu]", key.c_str(), i);
    const toml::table* table = (*array)[i].as_table();
    if (table == nullptr) return Mismatch(entry_key, (*array)[i], "table");
    Entry entry;
    for (const auto& [entry_field_key, value] : InFileOrder(*table)) {
      const int index = MatchField(fields, entry_field_key->str());
      if (index < 0) continue;
      const std::string value_key = entry_key + "." + std::string(entry_field_key->str());
      // Indexing and `.field` bind tighter than `.*`, so this picks the row's member pointer first
      // and then applies it to `entry`.
      common::Status decoded = DecodeText(value_key, *value, &(entry.*fields[index].field));
      if (!decoded.ok()) return decoded;
    }
    entries.push_back(std::move(entry));
  }
  *out = std::move(entries);
  return common::Status();
}

// Dispatches on the type of the option, not on that of the value found, so a value is checked
// against what the option needs and is not converted.
common::Status DecodeField(const FileField& field, const std::string& key, const toml::node& node, configOptions* out) {
  struct Visitor {
    const std::string& key;
    const toml::node& node;
    configOptions* out;
    common::Status operator()(std::string configOptions::*text) const { return DecodeText(key, node, &(out->*text)); }
    common::Status operator()(int64_t configOptions::*integer) const {
      // Null unless the value is a TOML integer, so both "5" in quotes and 5.0 are reported as
      // mismatches.
      const auto* value = node.as_integer();
      if (value == nullptr) return Mismatch(key, node, "integer");
      out->*integer = value->get();
      return common::Status();
    }
    common::Status operator()(bool configOptions::*boolean) const {
      const auto* value = node.as_boolean();
      if (value == nullptr) return Mismatch(key, node, "boolean");
      out->*boolean = value->get();
      return common::Status();
    }
    common::Status operator()(TextList configOptions::*list) const { return DecodeTextList(key, node, &(out->*list)); }
    common::Status operator()(ScriptList configOptions::*list) const {
      return DecodeEntries(key, node, kScriptFields, &(out->*list));
    }
    common::Status operator()(MappingList configOptions::*list) const {
      return DecodeEntries(key, node, kMappingFields, &(out->*list));
    }
  };
  return std::visit(Visitor{key, node, out}, field.field);
}

// --- "last key parsed" for syntax errors ---------------------------------

// The latest key read in a parsed document: its dotted path and the path of
// the table it sits in.
struct LastKey {
  // toml++ counts lines and columns from 1, so {0, 0} lies before any real key and the first
  // candidate wins.
  toml::source_position position{0, 0};
  std::string path;
  std::string table_path;
};

std::string Join(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// Keeps a candidate only when it lies later in the file than the best so far. The walk can
// therefore visit tables in toml++'s sorted order and still end with the last key written.
void Consider(const toml::source_position& position, std::string path, std::string table_path, LastKey* last) {
  if (Before(last->position, position)) *last = {position, std::move(path), std::move(table_path)};
}

// Walks the tables written as [headers] and [[headers]] and the keys in
// them; inline tables and arrays are single values. `context` is the table
// that a key written directly in `table` belongs to: tables made by dotted
// keys (a.b = 1) do not change it.
void FindLastKey(const toml::table& table, const std::string& path, const std::string& context, LastKey* last) {
  for (const auto& [key, node] : table) {
    const std::string key_path = Join(path, key.str());
    if (const toml::table* child = node.as_table(); child != nullptr && !child->is_inline()) {
      // A header's table starts at its '[', before the key; a dotted key's
      // table starts at the key itself.
      const bool header = Before(child->source().begin, key.source().begin);
      // Under [a], the line "b.c = 1" makes a table b without a header, so the context stays "a".
      // A broken "d = " on the next line is then named a.d and not a.b.d.
      const std::string& child_context = header ? key_path : context;
      Consider(key.source().begin, key_path, child_context, last);
      FindLastKey(*child, key_path, child_context, last);
      continue;
    }
    // Elements of [[x]] are tables with headers, while those of x = [{...}] are inline. TOML does
    // not let one array mix the two forms, so looking at the first element is enough.
    if (const toml::array* array = node.as_array();
        array != nullptr && !array->empty() && array->front().is_table() && !array->front().as_table()->is_inline()) {
      for (const toml::node& element : *array) {
        if (const toml::table* child = element.as_table()) {
          // Each [[x]] header counts as a candidate itself, so a last element without keys still
          // sets the table context.
          Consider(child->source().begin, key_path, key_path, last);
          FindLastKey(*child, key_path, key_path, last);
        }
      }
      continue;
    }
    Consider(key.source().begin, key_path, context, last);
  }
}

// Each piece keeps its '\n', so the pieces lie back to back in `text` and LastKeyParsed can turn a
// line count into a byte count. "a\n" gives "a\n" and an empty last piece; empty text gives one
// empty piece.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// The key a line starts with ("name" of `name = ...`), or empty for a
// header, a comment, a blank line or anything else.
std::string LeadingKey(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return "";
  const size_t start = i;
  // Dots and quoted parts belong to the key, quotes included: `a."b c" = 1` gives `a."b c"`. A '['
  // or '#' at the start stops the loop at once and leaves the result empty, and an unclosed quote
  // ends the key just before it. No '=' is required, since the broken line may lack one.
  while (i < line.size()) {
    const char c = line[i];
    const bool bare =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (bare) {
      ++i;
    } else if (c == '"' || c == '\'') {
      const size_t close = line.find(c, i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else {
      break;
    }
  }
  return std::string(line.substr(start, i - start));
}

// The dotted path of the last key read before the line of a syntax error:
// the longest run of whole lines before it that parses gives the keys and
// table context; the first line after that run, where the broken statement
// begins, may name one more key.
std::string LastKeyParsed(std::string_view text, size_t error_line) {
  const std::vector<std::string_view> lines = SplitLines(text);
  size_t good = std::min(error_line > 0 ? error_line - 1 : 0, lines.size());
  // Each attempt parses a prefix; a broken statement longer than this many
  // lines just loses its key.
  constexpr size_t kMaxAttempts = 256;
  LastKey last;
  for (size_t attempt = 0;; ++attempt) {
    // The end of line `good` measured from the start of `text`, which works because the lines are
    // views into that same text.
    const size_t bytes =
        good == 0 ? 0 : static_cast<size_t>(lines[good - 1].data() + lines[good - 1].size() - text.data());
    try {
      const toml::table prefix = toml::parse(text.substr(0, bytes));
      FindLastKey(prefix, "", "", &last);
      break;
    } catch (const toml::parse_error&) {
      if (good == 0 || attempt == kMaxAttempts) return "";
      --good;
    }
  }
  if (good < lines.size()) {
    const std::string key = LeadingKey(lines[good]);
    // Joined to the table the last key sits in, not to the last key, because the broken line is
    // its sibling.
    if (!key.empty()) return Join(last.table_path, key);
  }
  return last.path;
}

}  // namespace

// On a type error `*out` keeps the fields decoded before it, so callers should pass an object they
// can throw away, as LoadConfigFile does.
common::Status DecodeConfigText(std::string_view text, configOptions* out) {
  toml::table root;
  // toml++ reports syntax errors by exception; they stop here.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const size_t line = error.source().begin.line;
    return common::Status::Error(common::Sprintf("Near line %zu (last key parsed '%s'): %s", line,
                                                 LastKeyParsed(text, line).c_str(),
                                                 std::string(error.description()).c_str()));
  }
  for (const auto& [key, node] : InFileOrder(root)) {
    const int index = MatchField(kFileFields, key->str());
    if (index < 0) continue;
    common::Status decoded = DecodeField(kFileFields[index], std::string(key->str()), *node, out);
    if (!decoded.ok()) return decoded;
  }
  return common::Status();
}

common::Result<std::string> ReadConfigFile(const std::string& path) {
  const auto reason = [](int error) {
    char buffer[256];
    // This form of strerror_r returns the text, which need not be in `buffer`, so the return value
    // is what gets used.
    std::string text = strerror_r(error, buffer, sizeof buffer);
    if (!text.empty()) text[0] = LowerAscii(static_cast<unsigned char>(text[0]));
    return text;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Status::Error("open " + path + ": " + reason(errno));
  // Closes the descriptor on every way out of the function. In the read error below, the message
  // is built from errno before this destructor runs, so close cannot change the reason reported.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string contents;
  char buffer[65536];
  // Reads until end of file instead of asking for a size first, so short reads are simply
  // appended.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Status::Error("read " + path + ": " + reason(errno));
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
  return contents;
}

// Command-line values win, and the file fills what they left unset. `file` is partly consumed,
// since its lists are moved out; Script and Mapping are not touched and remain for LoadConfigFile
// to take.
void MergeConfigFile(configOptions* file, configOptions* flags) {
  const auto text = [](std::string* f, const std::string& t) {
    if (f->empty()) *f = t;
  };
  // A flag of 200 stays 200 against 500 in the file, while a flag of 0 becomes 500.
  const auto integer = [](int64_t* f, int64_t t) {
    if (*f == 0) *f = t;
  };
  text(&flags->MongoUrl, file->MongoUrl);
  text(&flags->MongoPemFile, file->MongoPemFile);
  text(&flags->MongoOpLogDatabaseName, file->MongoOpLogDatabaseName);
  text(&flags->MongoOpLogCollectionName, file->MongoOpLogCollectionName);
  text(&flags->MongoCursorTimeout, file->MongoCursorTimeout);
  text(&flags->ElasticUrl, file->ElasticUrl);
  text(&flags->ElasticPemFile, file->ElasticPemFile);
  text(&flags->ElasticApiKey, file->ElasticApiKey);
  integer(&flags->ElasticMaxConns, file->ElasticMaxConns);
  integer(&flags->ElasticRetrySeconds, file->ElasticRetrySeconds);
  integer(&flags->ElasticMaxDocs, file->ElasticMaxDocs);
  integer(&flags->ElasticMaxBytes, file->ElasticMaxBytes);
  integer(&flags->ElasticMaxSeconds, file->ElasticMaxSeconds);
  integer(&flags->ChannelSize, file->ChannelSize);
  integer(&flags->FetchBatchSize, file->FetchBatchSize);
  integer(&flags->MaxFileSize, file->MaxFileSize);
  integer(&flags->CopyWorkers, file->CopyWorkers);
  // 0 is a setting of its own here (everything on the event loop): unset is
  // below 0.
  if (flags->EncodeThreads < 0) flags->EncodeThreads = file->EncodeThreads;
  // A false on either side wins. This needs both fields to start as true in `file`, or a file that
  // does not mention them would turn them off.
  flags->DroppedDatabases = flags->DroppedDatabases && file->DroppedDatabases;
  flags->DroppedCollections = flags->DroppedCollections && file->DroppedCollections;
  flags->Gzip = flags->Gzip || file->Gzip;
  flags->Verbose = flags->Verbose || file->Verbose;
  flags->IndexFiles = flags->IndexFiles || file->IndexFiles;
  flags->FileHighlighting = flags->FileHighlighting || file->FileHighlighting;
  flags->Replay = flags->Replay || file->Replay;
  flags->Copy = flags->Copy || file->Copy;
  flags->CopyAgain = flags->CopyAgain || file->CopyAgain;
  // Taken from the file as they are, so a list the file does not give ends up unset.
  flags->CopyNamespaces = std::move(file->CopyNamespaces);
  flags->Resume = flags->Resume || file->Resume;
  flags->ResumeWriteUnsafe = flags->ResumeWriteUnsafe || file->ResumeWriteUnsafe;
  // Has to follow the merge of Resume above, so that resume switched on only in the file also
  // brings in the file's name.
  if (flags->ResumeName.empty() && flags->Resume) flags->ResumeName = file->ResumeName;
  text(&flags->ClusterName, file->ClusterName);
  text(&flags->NsRegex, file->NsRegex);
  text(&flags->NsExcludeRegex, file->NsExcludeRegex);
  text(&flags->DeadLetterFile, file->DeadLetterFile);
  text(&flags->HttpListen, file->HttpListen);
  integer(&flags->HealthUnreachableSeconds, file->HealthUnreachableSeconds);
  // Tests the merged IndexFiles, so this must stay below the line that combines it.
  if (flags->IndexFiles) flags->FileNamespaces = std::move(file->FileNamespaces);
  text(&flags->Worker, file->Worker);
  flags->Workers = std::move(file->Workers);
  flags->ElasticHosts = std::move(file->ElasticHosts);
}

// Decodes into a separate object and merges only after that has succeeded, so a file that cannot
// be read or decoded leaves these options unchanged.
common::Status configOptions::LoadConfigFile() {
  if (ConfigFile.empty()) return common::Status();
  common::Result<std::string> contents = ReadConfigFile(ConfigFile);
  if (!contents.ok()) return contents.status();
  configOptions file;
  // Set before decoding, so that only an explicit false in the file reaches the AND in
  // MergeConfigFile.
  file.DroppedDatabases = true;
  file.DroppedCollections = true;
  if (common::Status decoded = DecodeConfigText(*contents, &file); !decoded.ok()) return decoded;
  MergeConfigFile(&file, this);
  // FileNamespaces now holds the file's list, taken only with index-files on.
  if (IndexFiles) LoadGridFsConfig();
  // These two have no flags to merge with, so the file's lists replace whatever was here, even
  // when the file gives none.
  Script = std::move(file.Script);
  Mapping = std::move(file.Mapping);
  return common::Status();
}

}  // namespace quorvelle
