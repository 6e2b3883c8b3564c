// Loading into Oracle with SQL*Loader, and the merge through work tables.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/process.h"
#include "common/scope_exit.h"
#include "common/text.h"
#include "core/column_names.h"
#include "model/csv.h"
#include "core/readers.h"
#include "core/work_table_beside_target.h"
#include "oracle/oracle.h"

namespace ravlen {
namespace {

constexpr std::string_view kDefaultSourceAlias = "s";
constexpr std::string_view kDefaultTargetAlias = "t";

// SQL*Loader reads the control file in NLS_LANG's character set and writes its log in NLS_LANG's
// language: UTF-8 for names beyond ASCII, English for the counts read back from the log. The
// territory also fixes the decimal point the session reads numbers with.
constexpr std::pair<std::string_view, std::string_view> kNlsLang = {"NLS_LANG", "AMERICAN_AMERICA.AL32UTF8"};

// SQL*Loader refuses a record longer than its read buffer, and ends a load whose single row does
// not fit its bind array; both stay at least 1 MiB and grow with the file's longest record.
constexpr int64_t kMinBufferBytes = int64_t{1} << 20;

// How much of SQL*Loader's log and bad file a failure shows: the first rejected rows tell why.
constexpr size_t kReasonLines = 10;
constexpr size_t kBadFileLines = 5;
constexpr size_t kBadFileBytes = 2048;
constexpr size_t kLogBytes = size_t{1} << 20;

std::string_view LoadedPath(const FinalCsvInfo& csv) {
  return csv.insert_info.empty() ? std::string_view(csv.file_path) : std::string_view(csv.insert_info);
}

// Aliases go in as the user wrote them: quoting one would make it exact, and a condition the user
// wrote with t.col (read as T) would no longer find it.
std::string_view Alias(std::string_view given, std::string_view fallback) { return given.empty() ? fallback : given; }

// Oracle has no DROP TABLE IF EXISTS: the block ignores ORA-00942 (no such table) alone.
std::string DropStatement(std::string_view qualified_table) {
  return fmt::format(
      "BEGIN EXECUTE IMMEDIATE {}; EXCEPTION WHEN OTHERS THEN IF SQLCODE != -942 THEN RAISE; END IF; END;",
      OracleStringLiteral(fmt::format("DROP TABLE {} PURGE", qualified_table)));
}

// Control file strings: SQL*Loader's DDL escapes a quote inside a quoted string, and the backslash
// itself, with a backslash (doubling the quote is not its rule).
std::string ControlQuoted(std::string_view text, char quote) {
  std::string quoted(1, quote);
  for (const char c : text) {
    if (c == quote || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += quote;
  return quoted;
}

// Quoted names are exact in a control file, as in SQL: the name as the catalog holds it.
std::string ControlName(std::string_view name) { return ControlQuoted(name, '"'); }

// What an empty field becomes in the column that receives it, and what the load does about it.
enum class FieldLanding {
  kPlain,  // an empty field is a NULL, as SQL*Loader loads every non-LOB column
  // A CLOB or NCLOB: "SQL*Loader creates an empty LOB when there is a 0-length field to store in
  // the LOB ... the only way to load NULL values into a LOB column is to use the NULLIF clause",
  // and the only NULLIF condition an empty field meets, BLANKS, also takes a text of blanks. The
  // field loads into a work table as it is, and the work table's empty LOBs become NULL before its
  // rows move on.
  kClob,
  // Bytes written as hexadecimal digits: SQL*Loader decodes them only for RAW and LONG RAW
  // columns, and SQL's HEXTORAW only up to 4000 digits, so a BLOB's digits load into a CLOB column
  // of a work table and are decoded there, 32000 digits at a time.
  kHexBytes,
  kXml,  // an XMLType column, loaded like a CLOB; a text of blanks is no XML, so BLANKS may go NULL
  // A uuid into a text column: the final file writes the 32 digits a RAW(16) takes, which the work
  // table turns into the canonical 8-4-4-4-12 text before the move.
  kUuidText,
};

// What one field of a final file goes into.
struct LoadField {
  std::string column;  // the target column that receives it
  PipeType pipe_type;  // how the final file writes it
  FieldLanding landing = FieldLanding::kPlain;
};

// How a field lands in a column of the catalog's type.
FieldLanding LandingIn(const ColumnInfo& column) {
  switch (column.pipe_type) {
    case PipeType::kText:
    case PipeType::kNtext:
      return FieldLanding::kClob;
    case PipeType::kBlob:
      return FieldLanding::kHexBytes;
    case PipeType::kXml:
      return FieldLanding::kXml;
    default:
      return FieldLanding::kPlain;
  }
}

bool IsBinary(PipeType type) { return type == PipeType::kBlob || type == PipeType::kVarbinary; }

bool IsText(PipeType type) {
  return type == PipeType::kNvarchar || type == PipeType::kVarchar || type == PipeType::kText ||
         type == PipeType::kNtext;
}

// How a field of `source_type` lands in `column`.
FieldLanding LandingOf(PipeType source_type, const ColumnInfo& column) {
  if (source_type == PipeType::kUuid && IsText(column.pipe_type)) return FieldLanding::kUuidText;
  return LandingIn(column);
}

// The column SQL*Loader numbers each record into: it does not load a record whose fields are all
// null (its log counts them as "Rows not loaded because all fields were null"), so a source row of
// NULLs alone would be lost; the record number is a value every record has. Work tables only.
constexpr std::string_view kRecordColumn = "RAVLEN_RECORD";

// The greatest length in bytes of each field (quotes removed), and a bound on the longest record as
// written, from one pass over the file.
struct FieldSizes {
  std::vector<int64_t> field_bytes;
  int64_t record_bytes = 0;
};

Result<FieldSizes> MeasureFields(const std::string& path, size_t field_count) {
  auto reader = CsvFileReader::Open(path);
  if (!reader) return WrapError(std::move(reader).error(), "error reading the final csv");
  FieldSizes sizes{.field_bytes = std::vector<int64_t>(field_count, 0)};
  while (true) {
    auto more = reader->Next();
    if (!more) return WrapError(std::move(more).error(), "error reading the final csv");
    if (!*more) break;
    if (reader->field_count() != field_count) {
      return Fail("the final csv {} holds {} fields a record for {} columns", path, reader->field_count(),
                  field_count);
    }
    // Written, a field takes at most its bytes twice (every one a doubled quote), two quotes and a
    // separator or line feed.
    int64_t record = 0;
    for (size_t i = 0; i < field_count; ++i) {
      const auto bytes = static_cast<int64_t>(reader->field(i).size());
      sizes.field_bytes[i] = std::max(sizes.field_bytes[i], bytes);
      record += 2 * bytes + 3;
    }
    sizes.record_bytes = std::max(sizes.record_bytes, record);
  }
  (void)reader->Close();
  return sizes;
}

// Datetime fields name the final file's own layout; every other field is text the server converts
// to the column's type (hexadecimal digits for RAW and BLOB columns). PRESERVE BLANKS keeps blanks
// at either end, which CSV mode would otherwise trim.
std::string FieldType(const LoadField& field, int64_t bytes) {
  switch (field.pipe_type) {
    case PipeType::kDate:
      return R"(DATE "YYYY-MM-DD")";
    // The precision is given: a TIMESTAMP's fractional seconds precision "defaults to 6", which
    // would drop the seventh to ninth digits of a SQL Server or Snowflake source.
    case PipeType::kDatetime:
      return R"(TIMESTAMP(9) "YYYY-MM-DD HH24:MI:SS.FF9")";
    case PipeType::kDatetimetz:
      return R"(TIMESTAMP(9) WITH TIME ZONE "YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM")";
    default:
      break;
  }
  // Without a length a delimited CHAR field takes at most 255 bytes.
  std::string type = fmt::format("CHAR({}) PRESERVE BLANKS", std::max<int64_t>(bytes, 1));
  if (field.landing == FieldLanding::kXml) type += fmt::format(" NULLIF {}=BLANKS", ControlName(field.column));
  return type;
}

// One line: the final file's CSV (a null is an empty field, and an empty text a quoted empty one,
// which Oracle holds as NULL as well), appended to the table, its fields named in the file's order,
// and for a work table the record number.
std::string ControlFileText(std::string_view data_path, std::string_view table, std::span<const LoadField> fields,
                            const FieldSizes& sizes, bool numbers_records) {
  std::string field_list;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) field_list += ", ";
    field_list += ControlName(fields[i].column);
    field_list += ' ';
    field_list += FieldType(fields[i], sizes.field_bytes[i]);
  }
  if (numbers_records) field_list += fmt::format(", {} RECNUM", ControlName(kRecordColumn));
  return fmt::format(
      "LOAD DATA CHARACTERSET AL32UTF8 INFILE {} APPEND INTO TABLE {} FIELDS CSV WITH EMBEDDED TERMINATED BY ',' "
      "OPTIONALLY ENCLOSED BY '\"' TRAILING NULLCOLS ({})\n",
      ControlQuoted(data_path, '\''), table, field_list);
}

// Oracle folds a name written without quotes to upper case, as the ODBC login does with its user
// name; a quoted one is exact, so only a name that cannot stand bare is quoted.
bool IsBareName(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.empty() || !letter(name.front())) return false;
  return std::ranges::all_of(name, [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '#';
  });
}

bool HoldsAny(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// The parameter file's login line: the password in double quotes, so that @, / and blanks in it are
// its own; Oracle reserves the double quote as that delimiter, so no password holds one.
Result<std::string> LoginParameters(const ConnectionInfo& login) {
  constexpr std::string_view kUnquotable("\"\n\r\0", 4);
  if (HoldsAny(login.password, kUnquotable)) {
    return Fail("the password holds a double quote or a line break, which an Oracle login cannot take");
  }
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"user name", login.username}, {"host name", login.hostname}, {"database", login.database}};
  for (const auto& [what, text] : parts) {
    if (HoldsAny(text, kUnquotable)) {
      return Fail("the {} {} holds a double quote or a line break, which an Oracle login cannot take", what,
                  Quote(text));
    }
  }
  // Easy Connect: //host[:port][/service]; an IPv6 address goes in brackets.
  std::string address = "//";
  address += login.hostname.find(':') != std::string::npos && !login.hostname.starts_with('[')
                 ? fmt::format("[{}]", login.hostname)
                 : login.hostname;
  if (login.port > 0) address += fmt::format(":{}", login.port);
  if (!login.database.empty()) address += "/" + login.database;
  const std::string user = IsBareName(login.username) ? login.username : fmt::format("\"{}\"", login.username);
  return fmt::format("userid={}/\"{}\"@\"{}\"\n", user, login.password, address);
}

// The files SQL*Loader works with, named after the final file, in the transfer's folder so that
// they go with it unless the files are kept.
struct LoadFiles {
  std::string control;
  std::string parameters;
  std::string log;
  std::string bad;
  std::string discard;
};

LoadFiles FilesBeside(std::string_view csv_path, const TransferJob& transfer) {
  const std::filesystem::path csv(csv_path);
  const std::filesystem::path folder =
      transfer.final_csv_dir.empty() ? csv.parent_path() : std::filesystem::path(transfer.final_csv_dir);
  const std::string stem = csv.stem().string();
  const auto beside = [&](std::string_view extension) { return (folder / (stem + std::string(extension))).string(); };
  return {.control = beside(".ctl"),
          .parameters = beside(".par"),
          .log = beside(".log"),
          .bad = beside(".bad"),
          .discard = beside(".discard")};
}

// The parameter file's lines naming SQL*Loader's files, each path in quotes: "It is recommended that
// a parameter file be used if any parameter values contain quotation marks", and a path in quotes
// keeps its blanks and punctuation. A path holding both kinds of quote cannot be written.
Result<std::string> FileParameters(const LoadFiles& files) {
  const std::pair<std::string_view, const std::string*> named[] = {
      {"control", &files.control}, {"log", &files.log}, {"bad", &files.bad}, {"discard", &files.discard}};
  std::string lines;
  for (const auto& [parameter, path] : named) {
    if (HoldsAny(*path, std::string_view("\n\r\0", 3))) {
      return Fail("the {} file path {} holds a line break, which SQL*Loader cannot take", parameter, Quote(*path));
    }
    const bool single = path->find('\'') == std::string::npos;
    if (!single && path->find('"') != std::string::npos) {
      return Fail("the {} file path {} holds both quotes, which SQL*Loader cannot take", parameter, Quote(*path));
    }
    const char quote = single ? '\'' : '"';
    lines += fmt::format("{}={}{}{}\n", parameter, quote, *path, quote);
  }
  return lines;
}

Status WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail("{}", std::strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// Creates the file with `mode` and writes `text` to it. A private file is created anew (O_EXCL) so
// that its mode is the one asked for and no link planted at its name is followed; one left at the
// name by an earlier run is removed first.
Status WriteNewFile(const std::string& path, std::string_view text, mode_t mode, bool private_file) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (private_file ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0 && private_file && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return Fail("open {}: {}", path, std::strerror(errno));
  Status written = WriteAll(fd, text);
  if (::close(fd) != 0 && written) written = Fail("close {}: {}", path, std::strerror(errno));
  if (!written) return WrapError(std::move(written).error(), fmt::format("write {}", path));
  return {};
}

void RemoveQuietly(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::remove(path, error) && error) LogError("error removing {} :: {}", path, error.message());
}

// The beginning of a file, at most `max_bytes`.
std::string ReadHead(const std::string& path, size_t max_bytes) {
  std::ifstream file(path, std::ios::binary);
  std::string head(max_bytes, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(file.gcount()));
  return head;
}

std::optional<int64_t> ParseCount(std::string_view digits) {
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  int64_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return count;
}

// "<N> Rows <what>" or "1 Row <what>".
std::optional<int64_t> RowCount(std::string_view line, std::string_view what) {
  if (!line.ends_with(what)) return std::nullopt;
  line.remove_suffix(what.size());
  for (const std::string_view rows : {" Rows ", " Row "}) {
    if (line.ends_with(rows)) return ParseCount(line.substr(0, line.size() - rows.size()));
  }
  return std::nullopt;
}

// "<label> <N>".
std::optional<int64_t> LabelledCount(std::string_view line, std::string_view label) {
  if (!line.starts_with(label)) return std::nullopt;
  return ParseCount(line.substr(label.size()));
}

// What SQL*Loader's log says of the load.
struct LogReport {
  std::optional<int64_t> loaded;  // summed over the log's tables
  int64_t rejected = 0;
  int64_t discarded = 0;
  int64_t all_null = 0;  // records whose every field was null, which SQL*Loader never loads
  std::vector<std::string> reasons;  // "Record 2: Rejected - ..." and the errors after it
};

LogReport ReadLog(const std::string& path) {
  LogReport report;
  const std::string text = ReadHead(path, kLogBytes);
  bool in_reason = false;
  for (const std::string_view line : TrimmedLines(text)) {
    if (const auto loaded = RowCount(line, "successfully loaded.")) {
      report.loaded = report.loaded.value_or(0) + *loaded;
    } else if (const auto all_null = RowCount(line, "not loaded because all fields were null.")) {
      report.all_null += *all_null;
    } else if (const auto rejected = LabelledCount(line, "Total logical records rejected:")) {
      report.rejected = *rejected;
    } else if (const auto discarded = LabelledCount(line, "Total logical records discarded:")) {
      report.discarded = *discarded;
    }
    const bool reason_start = line.starts_with("Record ") &&
                              (line.find(": Rejected - ") != std::string_view::npos ||
                               line.find(": Discarded - ") != std::string_view::npos);
    in_reason = reason_start || (in_reason && (line.starts_with("ORA-") || line.starts_with("SQL*Loader-")));
    if (in_reason && report.reasons.size() < kReasonLines) report.reasons.emplace_back(line);
  }
  return report;
}

// The first lines of the bad or discard file, without the last line break.
std::string FileHead(const std::string& path) {
  std::string head = ReadHead(path, kBadFileBytes);
  size_t end = 0;
  for (size_t line = 0; line < kBadFileLines && end < head.size(); ++line) {
    const size_t line_break = head.find('\n', end);
    end = line_break == std::string::npos ? head.size() : line_break + 1;
  }
  head.resize(end);
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  return head;
}

bool NonEmptyFile(const std::string& path) {
  std::error_code no_file;
  const auto size = std::filesystem::file_size(path, no_file);
  return !no_file && size > 0;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

// What the log and the bad and discard files tell of a failed load, for its message.
std::string FailureDetails(const LoadFiles& files) {
  std::string details;
  if (const LogReport report = ReadLog(files.log); !report.reasons.empty()) {
    details += " :: log " + Joined(report.reasons);
  }
  const std::pair<std::string_view, const std::string*> leftovers[] = {{"bad file", &files.bad},
                                                                        {"discard file", &files.discard}};
  for (const auto& [label, path] : leftovers) {
    if (NonEmptyFile(*path)) details += fmt::format(" :: {} {}", label, FileHead(*path));
  }
  return details;
}

// Checks a load SQL*Loader reported as complete (exit 0) against its log and the final file's
// count: a rejected or discarded record, a record left in the bad or discard file, or a count that
// differs from the file's, fails it.
Result<int64_t> CheckLoaded(const FinalCsvInfo& csv, std::string_view path, const LoadFiles& files,
                            std::string_view output) {
  const LogReport report = ReadLog(files.log);
  if (!report.loaded) {
    return Fail("failed to upload csv to oracle :: sqlldr reported no count of rows loaded from {} :: {}", path,
                output);
  }
  if (report.rejected > 0 || report.discarded > 0 || NonEmptyFile(files.bad) || NonEmptyFile(files.discard)) {
    return Fail("failed to upload csv to oracle :: sqlldr rejected {} and discarded {} records of {}{}", report.rejected,
                report.discarded, path, FailureDetails(files));
  }
  if (csv.row_count >= 0 && *report.loaded != csv.row_count) {
    std::string message = fmt::format("failed to upload csv to oracle :: sqlldr loaded {} of the {} rows of {}",
                                      *report.loaded, csv.row_count, path);
    if (report.all_null > 0) {
      message += fmt::format(" :: {} records had every field null, which SQL*Loader does not load", report.all_null);
    }
    return Fail(std::move(message));
  }
  return *report.loaded;
}

// The login and the files go in the parameter file, never in the arguments. rows=: the
// conventional path commits after each bind array of ROWS rows (64 unless told), so it is sized
// to fill the bind array.
std::vector<std::string> SqlLoaderArgv(const LoadFiles& files, std::string_view buffer_bytes, std::string_view rows) {
  return {"sqlldr",
          "parfile=" + files.parameters,
          "errors=0",
          fmt::format("readsize={}", buffer_bytes),
          fmt::format("bindsize={}", buffer_bytes),
          fmt::format("rows={}", rows)};
}

// SQL*Loader's start for one file, for a dry run: its buffers are sized to each file's longest
// record, which a file not yet written cannot tell.
Result<std::vector<std::string>> DescribedSqlLoader(std::string_view sample_file, const TransferJob& transfer) {
  if (auto parameters = LoginParameters(transfer.target_connection); !parameters) {
    return WrapError(std::move(parameters).error(), "failed to upload csv to oracle");
  }
  RAVLEN_RETURN_IF_ERROR(FileParameters(FilesBeside(sample_file, transfer)), "failed to upload csv to oracle");
  return SqlLoaderArgv(FilesBeside(sample_file, transfer), "<sized to the file>", "<sized to the file>");
}

// One final file into one table (`table` as the control file names it), a field to each column
// of `fields`, in the file's order; a work table also takes each record's number.
Result<int64_t> SqlLoader(const FinalCsvInfo& csv, const TransferJob& transfer, std::string_view table,
                          std::span<const LoadField> fields, bool numbers_records) {
  const ConnectionInfo& login = transfer.target_connection;
  const std::string path(LoadedPath(csv));
  const LoadFiles files = FilesBeside(path, transfer);
  auto parameters = LoginParameters(login);
  if (!parameters) return WrapError(std::move(parameters).error(), "failed to upload csv to oracle");
  RAVLEN_ASSIGN_OR_RETURN(const std::string file_parameters, FileParameters(files), "failed to upload csv to oracle");
  *parameters += file_parameters;
  auto sizes = MeasureFields(path, fields.size());
  if (!sizes) return WrapError(std::move(sizes).error(), "failed to upload csv to oracle");

  // Set up before the first file is written, so that whatever was written goes on every path.
  ScopeExit remove_files([&] {
    if (transfer.keep_files) return;
    for (const std::string* file : {&files.control, &files.log, &files.bad, &files.discard}) RemoveQuietly(*file);
  });
  // The parameter file holds the password: it goes even when the files are kept.
  ScopeExit remove_parameters([&] { RemoveQuietly(files.parameters); });
  RAVLEN_RETURN_IF_ERROR(WriteNewFile(files.control, ControlFileText(path, table, fields, *sizes, numbers_records),
                                      0666, false),
                         "failed to upload csv to oracle :: error writing the control file");
  RAVLEN_RETURN_IF_ERROR(WriteNewFile(files.parameters, *parameters, 0600, true),
                         "failed to upload csv to oracle :: error writing the parameter file");

  // The bind array holds a row at each field's greatest length, counted as at least the 255 bytes a
  // delimited datetime field may take, plus a length and an indicator a field.
  int64_t row_bytes = 0;
  for (size_t i = 0; i < fields.size(); ++i) row_bytes += std::max<int64_t>(sizes->field_bytes[i], 255) + 8;
  const int64_t buffer_bytes = std::max(kMinBufferBytes, 2 * std::max(sizes->record_bytes, row_bytes));
  const int64_t rows = std::max<int64_t>(64, buffer_bytes / std::max<int64_t>(row_bytes, 1));
  // errors=0: the first rejected record ends the load (records of earlier batches stay committed).
  const ProcessRequest request{
      .argv = SqlLoaderArgv(files, fmt::format("{}", buffer_bytes), fmt::format("{}", rows)),
      .environment = {{std::string(kNlsLang.first), std::string(kNlsLang.second)}},
      .stop = transfer.cancellation,
  };
  std::string output;
  if (auto ran = RunProcessChecked(request, &output); !ran) {
    const std::string details = ran.error().IsCancelled() ? std::string() : FailureDetails(files);
    return Fail(Error(MaskSecret(fmt::format("failed to upload csv to oracle :: stderr {} :: stdout {}{}",
                                             ran.error().message(), output, details),
                                 login.password),
                      ran.error().kind()));
  }
  auto checked = CheckLoaded(csv, path, files, output);
  if (!checked) return Fail(MaskSecret(checked.error().message(), login.password));
  return *checked;
}

// Each file field with the target column that receives it, landing as that column's type takes it.
std::vector<LoadField> FieldsFor(std::span<const ColumnInfo> source, std::span<const std::string> filled,
                                 std::span<const ColumnInfo> table_columns) {
  std::vector<LoadField> fields;
  fields.reserve(source.size());
  for (size_t i = 0; i < source.size() && i < filled.size(); ++i) {
    const auto column = std::ranges::find(table_columns, filled[i], &ColumnInfo::name);
    fields.push_back({.column = filled[i],
                      .pipe_type = source[i].pipe_type,
                      .landing = column != table_columns.end() ? LandingOf(source[i].pipe_type, *column)
                                                               : FieldLanding::kPlain});
  }
  return fields;
}

// A straight load into the table leaves the rows a work table's move would, unless a field lands in
// a CLOB or a BLOB (hexadecimal digits into a RAW column SQL*Loader decodes itself).
bool LoadsStraight(std::span<const LoadField> fields) {
  return std::ranges::none_of(fields, [](const LoadField& field) {
    return field.landing == FieldLanding::kClob || field.landing == FieldLanding::kHexBytes ||
           field.landing == FieldLanding::kUuidText;
  });
}

// The work table's column that takes the bytes of field `field_index` while its digits are decoded.
std::string BytesColumn(size_t field_index) { return fmt::format("RAVLEN_BYTES_{}", field_index + 1); }

// What a work table holds beside the file's fields: the record number, and a BLOB for each field of
// hexadecimal digits.
std::string AddWorkColumnsStatement(const Oracle& system, std::span<const LoadField> fields, std::string_view work) {
  std::string added = fmt::format("{} NUMBER", system.Escape(kRecordColumn));
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].landing == FieldLanding::kHexBytes) added += fmt::format(", {} BLOB", system.Escape(BytesColumn(i)));
  }
  return fmt::format("ALTER TABLE {} ADD ({})", work, added);
}

// Readies a filled work table for the move: its empty CLOBs become NULL, as an empty field is
// anywhere else, and its hexadecimal digits become bytes, which then take the field's column name.
// The digits are decoded in PL/SQL, where a RAW holds 16000 bytes: SQL's HEXTORAW stops at 4000
// digits ("any string longer than 4000 bytes exceeds the byte limit for the SQL HEXTORAW
// conversion operator").
std::vector<std::string> ReadyWorkTableStatements(const Oracle& system, std::span<const LoadField> fields,
                                                  std::string_view work) {
  std::vector<std::string> statements;
  std::string selected;
  std::string decoded;
  std::vector<std::pair<std::string, std::string>> renamed;  // bytes column, field column
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string column = system.Escape(fields[i].column);
    if (fields[i].landing == FieldLanding::kClob) {
      statements.push_back(
          fmt::format("UPDATE {0} SET {1} = NULL WHERE DBMS_LOB.GETLENGTH({1}) = 0", work, column));
    } else if (fields[i].landing == FieldLanding::kUuidText) {
      statements.push_back(fmt::format(
          "UPDATE {0} SET {1} = REGEXP_REPLACE({1}, '^([0-9a-f]{{8}})([0-9a-f]{{4}})([0-9a-f]{{4}})([0-9a-f]{{4}})"
          "([0-9a-f]{{12}})$', '\\1-\\2-\\3-\\4-\\5') WHERE {1} IS NOT NULL",
          work, column));
    } else if (fields[i].landing == FieldLanding::kHexBytes) {
      const std::string bytes = system.Escape(BytesColumn(i));
      selected += fmt::format(", {} AS digits_{}", column, i + 1);
      decoded += fmt::format("{}{} = bytes_of(r.digits_{})", decoded.empty() ? "" : ", ", bytes, i + 1);
      renamed.emplace_back(bytes, column);
    }
  }
  if (renamed.empty()) return statements;
  statements.push_back(fmt::format(
      "DECLARE FUNCTION bytes_of(digits IN CLOB) RETURN BLOB IS bytes BLOB; chunk RAW(16000); position INTEGER := 1; "
      "total INTEGER := NVL(DBMS_LOB.GETLENGTH(digits), 0); BEGIN IF total = 0 THEN RETURN NULL; END IF; "
      "DBMS_LOB.CREATETEMPORARY(bytes, TRUE); WHILE position <= total LOOP chunk := "
      "HEXTORAW(DBMS_LOB.SUBSTR(digits, 32000, position)); DBMS_LOB.WRITEAPPEND(bytes, UTL_RAW.LENGTH(chunk), "
      "chunk); position := position + 32000; END LOOP; RETURN bytes; END; BEGIN FOR r IN (SELECT ROWID AS "
      "row_id{1} FROM {0}) LOOP UPDATE {0} SET {2} WHERE ROWID = r.row_id; END LOOP; END;",
      work, selected, decoded));
  for (const auto& [bytes, column] : renamed) {
    statements.push_back(fmt::format("ALTER TABLE {} DROP ({})", work, column));
    statements.push_back(fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", work, bytes, column));
  }
  return statements;
}

using MergePlan = MergeTarget;

Result<MergePlan> PlanMerge(const Oracle& system, const TransferJob& transfer, std::string_view schema,
                            std::string_view table, std::span<const ColumnInfo> columns) {
  RAVLEN_ASSIGN_OR_RETURN(std::vector<std::string> key, ReadMergeKey(schema, table, system),
                          "error scanning table primary index infos rows");
  return PlanMergeTarget(system, transfer, schema, table, columns, std::move(key), true);
}

// The work table holds the filled columns only, in the file's order, with the target's types (a
// CLOB for a BLOB's digits); target columns the source lacks (NOT NULL ones with a default among
// them) stay out of its way.
std::string BuildWorkTableStatement(const Oracle& system, const MergePlan& plan, std::span<const LoadField> fields,
                                    std::string_view work_table) {
  std::string selected;
  for (const LoadField& field : fields) {
    if (!selected.empty()) selected += ", ";
    selected += field.landing == FieldLanding::kHexBytes
                    ? fmt::format("EMPTY_CLOB() AS {}", system.Escape(field.column))
                    : system.Escape(field.column);
  }
  return fmt::format("CREATE TABLE {} AS SELECT {} FROM {} WHERE 1=0", work_table, selected, plan.target);
}

// No delete clause: a file holds only part of the source, so a row it lacks may have come with an
// earlier file; the delete runs once, after the last file, against every work table.
std::string BuildMergeStatement(const Oracle& system, const MergePlan& merge, const TransferJob& transfer,
                                std::string_view work_table) {
  const MergeColumns& plan = merge.columns;
  const MergeInfo merge_info = transfer.merge_info ? *transfer.merge_info : MergeInfo{};
  const std::string_view source = Alias(merge_info.source_alias, kDefaultSourceAlias);
  const std::string_view target = Alias(merge_info.target_alias, kDefaultTargetAlias);
  const MergeLists lists = BuildMergeLists(plan, system, source, "SYSTIMESTAMP", std::string(target) + ".");
  std::string sql = fmt::format("MERGE INTO {} {} USING {} {} ON ({})", merge.target, target, work_table, source,
                                KeyMatch(plan.key, target, source, system));
  // An empty SET list is a syntax error; with every column kept as it is, a matched row is left alone.
  if (merge_info.update && !lists.update_list.empty()) {
    sql += " WHEN MATCHED THEN UPDATE SET " + lists.update_list;
    if (!merge_info.update_when_matched.empty()) sql += fmt::format(" WHERE ({})", merge_info.update_when_matched);
  }
  sql += fmt::format(" WHEN NOT MATCHED THEN INSERT ({}) VALUES ({})", lists.inserted_columns, lists.values);
  return sql;
}

}  // namespace

namespace {

// The fields of a file loaded straight into the table, and the columns they stand for (the table's
// own, in order, when the file's are not known).
struct StraightLoad {
  std::vector<ColumnInfo> source;
  std::vector<LoadField> fields;
};

Result<StraightLoad> PlanStraightLoad(const Oracle& system, std::span<const ColumnInfo> columns,
                                      std::string_view schema, std::string_view table) {
  RAVLEN_ASSIGN_OR_RETURN(std::vector<ColumnInfo> table_columns, GetTableColumnInfos(schema, table, system));
  const std::vector<std::string> table_names = ColumnNames(table_columns);
  if (columns.empty()) {
    std::vector<LoadField> fields = FieldsFor(table_columns, table_names, table_columns);
    return StraightLoad{.source = std::move(table_columns), .fields = std::move(fields)};
  }
  // The control file names the column of each field, so the file's columns may stand in any order
  // and leave some of the table's out.
  RAVLEN_ASSIGN_OR_RETURN(const std::vector<std::string> filled,
                          MatchSourceColumns(columns, table_names, system,
                                             GetSchemaPeriodTable(schema, table, system, true)));
  return StraightLoad{.source = std::vector<ColumnInfo>(columns.begin(), columns.end()),
                      .fields = FieldsFor(columns, filled, table_columns)};
}

}  // namespace

// Committed per file: straight into the table where that leaves what the all-or-nothing insert
// would; a file with a field that lands in a LOB goes through a work table of its own.
Result<int64_t> Oracle::RunInsertCmd(const FinalCsvInfo& csv, const TransferJob& transfer,
                                     std::span<const ColumnInfo> columns, std::string_view schema,
                                     std::string_view table) const {
  RAVLEN_ASSIGN_OR_RETURN(const StraightLoad load, PlanStraightLoad(*this, columns, schema, table),
                          "failed to upload csv to oracle");
  if (!LoadsStraight(load.fields)) return InsertFileThroughWorkTable(*this, csv, transfer, load.source, schema, table);
  return SqlLoader(csv, transfer, ControlName(schema) + "." + ControlName(table), load.fields, false);
}

namespace {

// Each file goes into a work table that SQL*Loader fills by the control file's field list, then
// MERGE moves its rows.
class OracleWorkTableMerge final : public WorkTableBesideTarget<Oracle> {
 public:
  OracleWorkTableMerge(const Oracle& system, const TransferJob& transfer, std::span<const ColumnInfo> columns,
                       std::string_view schema, MergePlan plan)
      : WorkTableBesideTarget(system, transfer, schema, std::move(plan)),
        fields_(FieldsFor(columns, plan_.columns.filled, plan_.table_columns)) {}

  size_t MaxTableNameBytes() const override { return kOracleWorkTableNameBytes; }
  std::vector<std::string> CreateStatements(std::string_view work_table) const override {
    const std::string work = Qualified(work_table);
    return {BuildWorkTableStatement(system_, plan_, fields_, work), AddWorkColumnsStatement(system_, fields_, work)};
  }
  // The work table's columns are the file's, in its order, of the target's types.
  Result<int64_t> Load(const FinalCsvInfo& csv, std::string_view work_table) const override {
    return SqlLoader(csv, transfer_, ControlName(schema_) + "." + ControlName(work_table), fields_, true);
  }
  Status DescribeLoad(std::string_view sample_file, std::string_view,
                      LoadDescription& description) const override {
    RAVLEN_ASSIGN_OR_RETURN(description.argv, DescribedSqlLoader(sample_file, transfer_));
    return {};
  }
  std::vector<std::string> MoveStatements(std::string_view work_table) const override {
    const std::string work = Qualified(work_table);
    std::vector<std::string> statements = ReadyWorkTableStatements(system_, fields_, work);
    statements.push_back(BuildMergeStatement(system_, plan_, transfer_, work));
    return statements;
  }

 private:
  std::vector<LoadField> fields_;
};

// A binary field's work column holds its hexadecimal digits, in a CLOB; a uuid bound for a text
// column holds its text.
void ShapeOracleWorkColumn(ColumnInfo& work, const ColumnInfo& target) {
  if (IsBinary(work.pipe_type)) {
    work = {.name = work.name, .pipe_type = PipeType::kText};
  } else if (work.pipe_type == PipeType::kUuid && IsText(target.pipe_type)) {
    work = {.name = work.name, .pipe_type = PipeType::kVarchar, .length_ok = true, .length = 36};
  }
}

// Every file goes into one work table that SQL*Loader fills by the control file's field list; after
// the last one a single INSERT ... SELECT moves every row into the target.
class OracleWorkTableInsert final : public WorkTableInsertBesideTarget<Oracle> {
 public:
  OracleWorkTableInsert(const Oracle& system, const TransferJob& transfer, std::span<const ColumnInfo> columns,
                        std::string_view schema, InsertTarget plan)
      : WorkTableInsertBesideTarget(system, transfer, schema, std::move(plan)),
        fields_(WorkFields(system, columns, plan_.columns.filled, plan_.table_columns)) {}

  size_t MaxTableNameBytes() const override { return kOracleWorkTableNameBytes; }
  std::vector<std::string> CreateStatements(std::string_view work_table) const override {
    std::vector<std::string> statements = WorkTableInsertBesideTarget::CreateStatements(work_table);
    statements.push_back(AddWorkColumnsStatement(system_, fields_, Qualified(work_table)));
    return statements;
  }
  Result<int64_t> Load(const FinalCsvInfo& csv, std::string_view work_table) const override {
    return SqlLoader(csv, transfer_, ControlName(schema_) + "." + ControlName(work_table), fields_, true);
  }
  Status DescribeLoad(std::string_view sample_file, std::string_view, LoadDescription& description) const override {
    RAVLEN_ASSIGN_OR_RETURN(description.argv, DescribedSqlLoader(sample_file, transfer_));
    return {};
  }
  std::vector<std::string> MoveStatements(std::string_view work_table) const override {
    std::vector<std::string> statements = ReadyWorkTableStatements(system_, fields_, Qualified(work_table));
    statements.push_back(InsertStatement(work_table));
    return statements;
  }

 private:
  // The work table's columns are the file's, each named as the target column it fills, in the type
  // this target creates for it: a field lands in a CLOB where that type is one.
  static std::vector<LoadField> WorkFields(const Oracle& system, std::span<const ColumnInfo> columns,
                                           std::span<const std::string> filled,
                                           std::span<const ColumnInfo> table_columns) {
    std::vector<LoadField> fields;
    for (size_t i = 0; i < columns.size() && i < filled.size(); ++i) {
      FieldLanding landing = FieldLanding::kPlain;
      const auto target = std::ranges::find(table_columns, filled[i], &ColumnInfo::name);
      if (IsBinary(columns[i].pipe_type)) {
        landing = FieldLanding::kHexBytes;
      } else if (target != table_columns.end() && LandingOf(columns[i].pipe_type, *target) == FieldLanding::kUuidText) {
        landing = FieldLanding::kUuidText;
      } else if (auto type = system.PipeTypeToCreateType(columns[i]); type && EqualsIgnoreCase(*type, "clob")) {
        landing = FieldLanding::kClob;
      }
      fields.push_back({.column = filled[i], .pipe_type = columns[i].pipe_type, .landing = landing});
    }
    return fields;
  }

  std::vector<LoadField> fields_;
};

}  // namespace

Result<std::unique_ptr<WorkTableLoad>> Oracle::PlanWorkTableLoad(const TransferJob& transfer,
                                                                 std::span<const ColumnInfo> columns,
                                                                 std::string_view schema,
                                                                 std::string_view table) const {
  if (!transfer.merge_info) {
    RAVLEN_ASSIGN_OR_RETURN(InsertTarget insert, PlanInsertTarget(*this, schema, table, columns, ShapeOracleWorkColumn));
    return std::make_unique<OracleWorkTableInsert>(*this, transfer, columns, schema, std::move(insert));
  }
  auto plan = PlanMerge(*this, transfer, schema, table, columns);
  if (!plan) return std::unexpected(std::move(plan).error());
  return std::make_unique<OracleWorkTableMerge>(*this, transfer, columns, schema, std::move(*plan));
}

Result<std::unique_ptr<InsertSession>> Oracle::OpenInsertSession(const TransferJob& transfer) const {
  if (transfer.commit_per_file) return FileByFileInsert::Of(*this, transfer);
  return std::make_unique<WorkTableInsert>(*this, transfer);
}

Result<LoadDescription> Oracle::DescribeLoad(const TransferJob& transfer, std::span<const ColumnInfo> columns,
                                             std::string_view schema, std::string_view table,
                                             std::string_view sample_file) const {
  LoadDescription description;
  if (transfer.merge_info || !transfer.commit_per_file) {
    RAVLEN_RETURN_IF_ERROR(DescribeThroughWorkTable(*this, transfer, columns, schema, table, sample_file,
                                                         description));
    return description;
  }
  // Committed per file: the same choice RunInsertCmd makes.
  auto load = PlanStraightLoad(*this, columns, schema, table);
  if (!load) return WrapError(std::move(load).error(), "failed to upload csv to oracle");
  if (!LoadsStraight(load->fields)) {
    RAVLEN_RETURN_IF_ERROR(
        DescribeThroughWorkTable(*this, transfer, load->source, schema, table, sample_file, description));
    return description;
  }
  RAVLEN_ASSIGN_OR_RETURN(description.argv, DescribedSqlLoader(sample_file, transfer));
  return description;
}

// Target rows whose key none of the work tables holds; with no work table at all (a source without
// rows) that is every row the user's condition picks.
Result<std::string> Oracle::BuildMergeDeleteStatement(const TransferJob& transfer, std::string_view schema,
                                                  std::string_view table) const {
  // Asked first: a transfer that deletes nothing needs no key, and no catalog query.
  if (!transfer.merge_info || !transfer.merge_info->delete_) return std::string();
  auto key = ReadMergeKey(schema, table, *this);
  if (!key) return WrapError(std::move(key).error(), "error scanning table primary key index infos");
  const MergeInfo& merge_info = *transfer.merge_info;
  const std::string_view source = Alias(merge_info.source_alias, kDefaultSourceAlias);
  const std::string_view target = Alias(merge_info.target_alias, kDefaultTargetAlias);

  std::string sql = fmt::format("DELETE FROM {} {}", GetSchemaPeriodTable(schema, table, *this, true), target);
  sql += MergeDeleteWhere(transfer, schema, *key, source, target, " ", *this);
  return sql;
}

std::string Oracle::BuildDropWorkTableStatement(std::string_view schema, std::string_view temp_table) const {
  return DropStatement(GetSchemaPeriodTable(schema, temp_table, *this, true));
}

std::string Oracle::BuildKeyTableStatement(std::string_view key_table, std::string_view key_list,
                                           std::string_view work_table) const {
  return fmt::format("CREATE TABLE {} AS SELECT {} FROM {} WHERE 1=0", key_table, key_list, work_table);
}

}  // namespace ravlen
