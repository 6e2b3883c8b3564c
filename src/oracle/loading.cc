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

// What one field of a final file goes into.
struct LoadField {
  std::string column;  // the target column that receives it
  PipeType pipe_type;  // how the final file writes it
  // SQL*Loader loads an empty field into a LOB column as an empty LOB, not as NULL, unless the
  // field has a NULLIF clause.
  bool lob = false;
};

// Where the catalog's type makes the column a LOB (or XMLType, which SQL*Loader loads like a CLOB).
bool IsLobColumn(const ColumnInfo& column) {
  switch (column.pipe_type) {
    case PipeType::kText:
    case PipeType::kNtext:
    case PipeType::kBlob:
    case PipeType::kXml:
      return true;
    default:
      return false;
  }
}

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
  // BLANKS holds for an empty field; a LOB value of blanks alone loads as NULL too.
  if (field.lob) type += fmt::format(" NULLIF {}=BLANKS", ControlName(field.column));
  return type;
}

// One line: the final file's CSV (a null is an empty field, and an empty text a quoted empty one,
// which Oracle holds as NULL as well), appended to the table, its fields named in the file's order.
std::string ControlFileText(std::string_view data_path, std::string_view table, std::span<const LoadField> fields,
                            const FieldSizes& sizes) {
  std::string field_list;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) field_list += ", ";
    field_list += ControlName(fields[i].column);
    field_list += ' ';
    field_list += FieldType(fields[i], sizes.field_bytes[i]);
  }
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

// The parameter file's one line: the password in double quotes, so that @, / and blanks in it are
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

// The login goes in the parameter file, never in the arguments.
std::vector<std::string> SqlLoaderArgv(const LoadFiles& files, std::string_view buffer_bytes) {
  return {"sqlldr",
          "parfile=" + files.parameters,
          "control=" + files.control,
          "log=" + files.log,
          "bad=" + files.bad,
          "discard=" + files.discard,
          "errors=0",
          fmt::format("readsize={}", buffer_bytes),
          fmt::format("bindsize={}", buffer_bytes)};
}

// SQL*Loader's start for one file, for a dry run: its buffers are sized to each file's longest
// record, which a file not yet written cannot tell.
Result<std::vector<std::string>> DescribedSqlLoader(std::string_view sample_file, const TransferJob& transfer) {
  if (auto parameters = LoginParameters(transfer.target_connection); !parameters) {
    return WrapError(std::move(parameters).error(), "failed to upload csv to oracle");
  }
  return SqlLoaderArgv(FilesBeside(sample_file, transfer), "<sized to the file>");
}

// One final file into one table (`table` as the control file names it), a field to each column
// of `fields`, in the file's order.
Result<int64_t> SqlLoader(const FinalCsvInfo& csv, const TransferJob& transfer, std::string_view table,
                          std::span<const LoadField> fields) {
  const ConnectionInfo& login = transfer.target_connection;
  const std::string path(LoadedPath(csv));
  auto parameters = LoginParameters(login);
  if (!parameters) return WrapError(std::move(parameters).error(), "failed to upload csv to oracle");
  auto sizes = MeasureFields(path, fields.size());
  if (!sizes) return WrapError(std::move(sizes).error(), "failed to upload csv to oracle");

  const LoadFiles files = FilesBeside(path, transfer);
  // Set up before the first file is written, so that whatever was written goes on every path.
  ScopeExit remove_files([&] {
    if (transfer.keep_files) return;
    for (const std::string* file : {&files.control, &files.log, &files.bad, &files.discard}) RemoveQuietly(*file);
  });
  // The parameter file holds the password: it goes even when the files are kept.
  ScopeExit remove_parameters([&] { RemoveQuietly(files.parameters); });
  RAVLEN_RETURN_IF_ERROR(WriteNewFile(files.control, ControlFileText(path, table, fields, *sizes), 0666, false),
                         "failed to upload csv to oracle :: error writing the control file");
  RAVLEN_RETURN_IF_ERROR(WriteNewFile(files.parameters, *parameters, 0600, true),
                         "failed to upload csv to oracle :: error writing the parameter file");

  // The bind array holds a row at each field's greatest length, counted as at least the 255 bytes a
  // delimited datetime field may take, plus a length and an indicator a field.
  int64_t row_bytes = 0;
  for (size_t i = 0; i < fields.size(); ++i) row_bytes += std::max<int64_t>(sizes->field_bytes[i], 255) + 8;
  const int64_t buffer_bytes = std::max(kMinBufferBytes, 2 * std::max(sizes->record_bytes, row_bytes));
  // errors=0: the first rejected record ends the load (records of earlier batches stay committed).
  const ProcessRequest request{
      .argv = SqlLoaderArgv(files, fmt::format("{}", buffer_bytes)),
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

// Each file field with the target column that receives it.
std::vector<LoadField> FieldsFor(std::span<const ColumnInfo> source, std::span<const std::string> filled,
                                 std::span<const ColumnInfo> table_columns) {
  std::vector<LoadField> fields;
  fields.reserve(source.size());
  for (size_t i = 0; i < source.size() && i < filled.size(); ++i) {
    const auto column = std::ranges::find(table_columns, filled[i], &ColumnInfo::name);
    fields.push_back({.column = filled[i],
                      .pipe_type = source[i].pipe_type,
                      .lob = column != table_columns.end() && IsLobColumn(*column)});
  }
  return fields;
}

using MergePlan = MergeTarget;

Result<MergePlan> PlanMerge(const Oracle& system, const TransferJob& transfer, std::string_view schema,
                            std::string_view table, std::span<const ColumnInfo> columns) {
  RAVLEN_ASSIGN_OR_RETURN(std::vector<std::string> key, ReadMergeKey(schema, table, system),
                          "error scanning table primary index infos rows");
  return PlanMergeTarget(system, transfer, schema, table, columns, std::move(key), true);
}

// The work table holds the filled columns only, in the file's order, with the target's types;
// target columns the source lacks (NOT NULL ones with a default among them) stay out of its way.
std::string BuildWorkTableStatement(const Oracle& system, const MergePlan& plan, std::string_view work_table) {
  return fmt::format("CREATE TABLE {} AS SELECT {} FROM {} WHERE 1=0", work_table,
                     JoinEscaped(plan.columns.filled, system), plan.target);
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

Result<int64_t> Oracle::RunInsertCmd(const FinalCsvInfo& csv, const TransferJob& transfer,
                                     std::span<const ColumnInfo> columns, std::string_view schema,
                                     std::string_view table) const {
  const std::string target = GetSchemaPeriodTable(schema, table, *this, true);
  auto table_columns = GetTableColumnInfos(schema, table, *this);
  if (!table_columns) return WrapError(std::move(table_columns).error(), "failed to upload csv to oracle");
  const std::string control_table = ControlName(schema) + "." + ControlName(table);
  // Without the file's columns its fields fill the table's columns in order.
  if (columns.empty()) {
    return SqlLoader(csv, transfer, control_table,
                     FieldsFor(*table_columns, ColumnNames(*table_columns), *table_columns));
  }
  // The control file names the column of each field, so the file's columns may stand in any order
  // and leave some of the table's out.
  auto filled = MatchSourceColumns(columns, ColumnNames(*table_columns), *this, target);
  if (!filled) return WrapError(std::move(filled).error(), "failed to upload csv to oracle");
  return SqlLoader(csv, transfer, control_table, FieldsFor(columns, *filled, *table_columns));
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
    return {BuildWorkTableStatement(system_, plan_, Qualified(work_table))};
  }
  // The work table's columns are the file's, in its order, of the target's types.
  Result<int64_t> Load(const FinalCsvInfo& csv, std::string_view work_table) const override {
    return SqlLoader(csv, transfer_, ControlName(schema_) + "." + ControlName(work_table), fields_);
  }
  Status DescribeLoad(std::string_view sample_file, std::string_view,
                      LoadDescription& description) const override {
    auto argv = DescribedSqlLoader(sample_file, transfer_);
    if (!argv) return std::unexpected(std::move(argv).error());
    description.argv = std::move(*argv);
    return {};
  }
  std::vector<std::string> MoveStatements(std::string_view work_table) const override {
    return {BuildMergeStatement(system_, plan_, transfer_, Qualified(work_table))};
  }

 private:
  std::vector<LoadField> fields_;
};

// Every file goes into one work table that SQL*Loader fills by the control file's field list; after
// the last one a single INSERT ... SELECT moves every row into the target.
class OracleWorkTableInsert final : public WorkTableInsertBesideTarget<Oracle> {
 public:
  OracleWorkTableInsert(const Oracle& system, const TransferJob& transfer, std::span<const ColumnInfo> columns,
                        std::string_view schema, InsertTarget plan)
      : WorkTableInsertBesideTarget(system, transfer, schema, std::move(plan)),
        fields_(WorkFields(columns, plan_.columns.filled)) {}

  size_t MaxTableNameBytes() const override { return kOracleWorkTableNameBytes; }
  Result<int64_t> Load(const FinalCsvInfo& csv, std::string_view work_table) const override {
    return SqlLoader(csv, transfer_, ControlName(schema_) + "." + ControlName(work_table), fields_);
  }
  Status DescribeLoad(std::string_view sample_file, std::string_view, LoadDescription& description) const override {
    RAVLEN_ASSIGN_OR_RETURN(description.argv, DescribedSqlLoader(sample_file, transfer_));
    return {};
  }

 private:
  // The work table's columns are the file's, each named as the target column it fills.
  static std::vector<LoadField> WorkFields(std::span<const ColumnInfo> columns, std::span<const std::string> filled) {
    std::vector<ColumnInfo> work_columns(columns.begin(), columns.end());
    for (size_t i = 0; i < work_columns.size() && i < filled.size(); ++i) work_columns[i].name = filled[i];
    return FieldsFor(columns, filled, work_columns);
  }

  std::vector<LoadField> fields_;
};

}  // namespace

Result<std::unique_ptr<WorkTableLoad>> Oracle::PlanWorkTableLoad(const TransferJob& transfer,
                                                                 std::span<const ColumnInfo> columns,
                                                                 std::string_view schema,
                                                                 std::string_view table) const {
  if (!transfer.merge_info) {
    RAVLEN_ASSIGN_OR_RETURN(InsertTarget insert, PlanInsertTarget(*this, schema, table, columns));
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
  const std::string target = GetSchemaPeriodTable(schema, table, *this, true);
  auto table_columns = GetTableColumnInfos(schema, table, *this);
  if (!table_columns) return WrapError(std::move(table_columns).error(), "failed to upload csv to oracle");
  if (auto filled = MatchSourceColumns(columns, ColumnNames(*table_columns), *this, target); !filled) {
    return WrapError(std::move(filled).error(), "failed to upload csv to oracle");
  }
  auto argv = DescribedSqlLoader(sample_file, transfer);
  if (!argv) return std::unexpected(std::move(argv).error());
  description.argv = std::move(*argv);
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

}  // namespace ravlen
