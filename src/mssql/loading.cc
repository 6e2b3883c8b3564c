// Loading into SQL Server with bcp, and the merge through work tables.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "common/scope_exit.h"
#include "core/column_names.h"
#include "core/readers.h"
#include "core/work_table_beside_target.h"
#include "executors/odbc_pool.h"
#include "mssql/mssql.h"

namespace ravlen {
namespace {

constexpr std::string_view kDefaultSourceAlias = "s";
constexpr std::string_view kDefaultTargetAlias = "t";

// Character mode reads the file in the client's code page; on Linux bcp takes it from the locale.
constexpr std::pair<std::string_view, std::string_view> kUtf8Locale = {"LC_ALL", "C.UTF-8"};

// How much of bcp's error file a failure shows: the first refused rows tell why.
constexpr size_t kErrorFileLines = 20;
constexpr size_t kErrorFileBytes = 4096;

std::string_view LoadedPath(const FinalCsvInfo& csv) {
  return csv.insert_info.empty() ? std::string_view(csv.file_path) : std::string_view(csv.insert_info);
}

std::string Alias(std::string_view given, std::string_view fallback, const Mssql& system) {
  return EscapeIfNeeded(given.empty() ? fallback : given, system);
}

std::string DropStatement(std::string_view qualified_table) {
  return fmt::format("IF OBJECT_ID({}, N'U') IS NOT NULL DROP TABLE {};", MssqlStringLiteral(qualified_table),
                     qualified_table);
}

// bcp reads a backslash in -t and -r as the start of an escape (\t, \n, \r, \0, \\), and an argument
// cannot hold a NUL byte; both go in bcp's notation, every other character as it is.
std::string BcpTerminator(std::string_view text) {
  std::string written;
  for (const char c : text) {
    if (c == '\\') {
      written += "\\\\";
    } else if (c == '\0') {
      written += "\\0";
    } else {
      written += c;
    }
  }
  return written;
}

// bcp takes schema.table, and the database on its own (-d): a bracketed database name in a
// three-part first argument would need -q. Without a database it loads into the login's default one.
std::string BcpTarget(const Mssql& system, std::string_view schema, std::string_view table) {
  return GetSchemaPeriodTable(schema, table, system, true);
}

// Beside the file, in the transfer's folder, so that it goes with the folder unless the files are kept.
std::string ErrorFilePath(std::string_view csv_path, const TransferJob& transfer) {
  const std::filesystem::path csv(csv_path);
  std::filesystem::path name = csv.filename();
  name.replace_extension(".err");
  const std::filesystem::path folder =
      transfer.final_csv_dir.empty() ? csv.parent_path() : std::filesystem::path(transfer.final_csv_dir);
  return (folder / name).string();
}

// The first lines of the error file, without the last line break.
std::string ErrorFileHead(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string head(kErrorFileBytes, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(file.gcount()));
  size_t end = 0;
  for (size_t line = 0; line < kErrorFileLines && end < head.size(); ++line) {
    const size_t line_break = head.find('\n', end);
    end = line_break == std::string::npos ? head.size() : line_break + 1;
  }
  head.resize(end);
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  return head;
}

// bcp ends its report with "<N> rows copied."; when it printed several, the last one is the total.
std::optional<int64_t> CopiedRows(std::string_view output) { return CountInOutput(output, "", " rows copied."); }

bool IsYes(const std::optional<std::string>& value) {
  return value && (EqualsIgnoreCase(*value, "yes") || EqualsIgnoreCase(*value, "true"));
}

// The ODBC Driver 18 Encrypt values as bcp's -Y letters: o(ptional), m(andatory), s(trict).
std::string_view EncryptionMode(std::string_view encrypt) {
  if (EqualsIgnoreCase(encrypt, "no") || EqualsIgnoreCase(encrypt, "false") || EqualsIgnoreCase(encrypt, "optional")) {
    return "o";
  }
  if (EqualsIgnoreCase(encrypt, "yes") || EqualsIgnoreCase(encrypt, "true") || EqualsIgnoreCase(encrypt, "mandatory")) {
    return "m";
  }
  if (EqualsIgnoreCase(encrypt, "strict")) return "s";
  return {};
}

ProcessRequest BcpRequest(const std::string& path, const std::string& error_file, const TransferJob& transfer,
                          std::string_view target, const BcpFeatures& bcp_features) {
  const ConnectionInfo& login = transfer.target_connection;
  // -k: an empty field is a null, not the column's default. -E: identity columns keep the file's
  // values. Neither -N nor -R: every field is text, and dates come in their canonical forms. -m1:
  // the first refused row ends the copy, where bcp's default (-m 10) would skip up to nine and
  // commit the rest. Each option is joined with its value, as bcp's syntax writes them
  // ("-Ulogin_id", "-Ppassword", "-tfield_term"): a value that starts with "-" or "/" would otherwise
  // read as the next option.
  ProcessRequest request{
      .argv = {"bcp", std::string(target), "in", path, "-c", "-k", "-E", "-m1", "-S" + login.hostname,
               "-U" + login.username, "-P" + login.password, "-t" + BcpTerminator(transfer.delimiter),
               "-r" + BcpTerminator(transfer.newline), "-e" + error_file},
      .environment = {{std::string(kUtf8Locale.first), std::string(kUtf8Locale.second)}},
      .stop = transfer.cancellation,
  };
  if (!login.database.empty()) request.argv.push_back("-d" + login.database);
  // bcp logs in on its own, so the driver settings of the connection string do not reach it: a
  // server whose certificate the connection trusts, or whose encryption it relaxes, needs the same
  // said to bcp 18, which otherwise refuses it (ODBC Driver 18 made encryption mandatory by
  // default, and "-u Trust server certificate" and "-Y" came with bcp 18).
  const std::string& connection_string = login.connection_string;
  if (bcp_features.trust_server_certificate && IsYes(OdbcAttribute(connection_string, "TrustServerCertificate"))) {
    request.argv.push_back("-u");
  }
  if (bcp_features.encryption) {
    if (const std::optional<std::string> encrypt = OdbcAttribute(connection_string, "Encrypt")) {
      if (const std::string_view mode = EncryptionMode(*encrypt); !mode.empty()) request.argv.push_back("-Y" + std::string(mode));
    }
  }
  // The Windows bcp reads character files in the OEM code page unless told UTF-8.
  if (bcp_features.code_page) request.argv.insert(request.argv.end(), {"-C", "65001"});
  return request;
}

// bcp's arguments for loading `path` into `target`, with the password as "***", for a dry run.
std::vector<std::string> DescribedBcp(std::string_view path, const TransferJob& transfer, std::string_view target,
                                      const BcpFeatures& bcp_features) {
  const std::string file(path);
  std::vector<std::string> argv =
      BcpRequest(file, ErrorFilePath(file, transfer), transfer, target, bcp_features).argv;
  for (std::string& argument : argv) argument = MaskSecret(std::move(argument), transfer.target_connection.password);
  return argv;
}

// One final file into one table whose columns stand in the file's field order. bcp exits 0 even
// when it refused rows (they go to the error file) or copied fewer than the file holds, so both are
// checked after it ends.
Result<int64_t> Bcp(const FinalCsvInfo& csv, const TransferJob& transfer, std::string_view target,
                    const BcpFeatures& bcp_features) {
  const ConnectionInfo& login = transfer.target_connection;
  const std::string path(LoadedPath(csv));
  const std::string error_file = ErrorFilePath(path, transfer);
  const ProcessRequest request = BcpRequest(path, error_file, transfer, target, bcp_features);

  // bcp may print its arguments back in a complaint; a message never shows the password.
  const auto masked = [&](std::string message) { return MaskSecret(std::move(message), login.password); };
  std::string output;
  if (auto ran = RunProcessChecked(request, &output); !ran) {
    return Fail(Error(
        masked(fmt::format("failed to upload csv to mssql :: stderr {} :: stdout {}", ran.error().message(), output)),
        ran.error().kind()));
  }
  std::error_code no_file;
  if (const auto size = std::filesystem::file_size(error_file, no_file); !no_file && size > 0) {
    return Fail(masked(fmt::format("failed to upload csv to mssql :: bcp rejected rows of {} :: {}", path,
                                   ErrorFileHead(error_file))));
  }
  const std::optional<int64_t> copied = CopiedRows(output);
  if (!copied) {
    return Fail(masked(fmt::format(
        "failed to upload csv to mssql :: bcp reported no count of rows copied from {} :: {}", path, output)));
  }
  if (csv.row_count >= 0 && *copied != csv.row_count) {
    return Fail(masked(fmt::format("failed to upload csv to mssql :: bcp copied {} of the {} rows of {} :: {}",
                                   *copied, csv.row_count, path, output)));
  }
  if (!transfer.keep_files) {
    std::error_code ignored;
    std::filesystem::remove(error_file, ignored);
  }
  return *copied;
}

// bcp fills a table's columns by position: only a file whose fields fill every column, in the
// table's order, can go straight in.
Result<bool> FillsEveryColumnInOrder(const Mssql& system, std::span<const ColumnInfo> columns, std::string_view schema,
                                     std::string_view table) {
  if (columns.empty()) return true;
  RAVLEN_ASSIGN_OR_RETURN(const std::vector<ColumnInfo> table_columns, GetTableColumnInfos(schema, table, system));
  const std::vector<std::string> table_names = ColumnNames(table_columns);
  RAVLEN_ASSIGN_OR_RETURN(const std::vector<std::string> filled,
                          MatchSourceColumns(columns, table_names, system,
                                             GetSchemaPeriodTable(schema, table, system, true)));
  return filled == table_names;
}

// Whether a straight bcp copy leaves the rows the work table's INSERT ... SELECT would. It does not
// where the table has
// - a CHECK or FOREIGN KEY constraint or an insert trigger: a bulk copy without the
//   CHECK_CONSTRAINTS and FIRE_TRIGGERS hints, which the Linux bcp does not take, checks no
//   constraint (and marks it not trusted) and fires no trigger;
// - a datetime, smalldatetime, or datetime2, time or datetimeoffset column of fewer than 7
//   fractional digits: bcp's conversion of a character field refuses digits the type cannot hold
//   ("truncation with data loss", SQLSTATE 22008), where the server's own conversion rounds.
Result<bool> BcpCopiesAsInsertWould(const Mssql& system, std::string_view qualified_table) {
  const std::string object = fmt::format("OBJECT_ID({})", MssqlStringLiteral(qualified_table));
  RAVLEN_ASSIGN_OR_RETURN(
      std::unique_ptr<RowSet> rows,
      system.Query(fmt::format(
          "SELECT (SELECT COUNT(*) FROM sys.check_constraints WHERE parent_object_id = {0} AND is_disabled = 0) + "
          "(SELECT COUNT(*) FROM sys.foreign_keys WHERE parent_object_id = {0} AND is_disabled = 0) + "
          "(SELECT COUNT(*) FROM sys.triggers WHERE parent_id = {0} AND is_disabled = 0) + "
          "(SELECT COUNT(*) FROM sys.columns WHERE object_id = {0} AND (TYPE_NAME(system_type_id) IN (N'datetime', "
          "N'smalldatetime') OR (TYPE_NAME(system_type_id) IN (N'datetime2', N'time', N'datetimeoffset') AND "
          "scale < 7)))",
          object)),
      "error reading the table's constraints, triggers and datetime columns");
  std::vector<Value> row(1);
  int64_t reasons = 0;
  if (rows->Next()) {
    RAVLEN_RETURN_IF_ERROR(rows->Scan(row), "error reading the table's constraints, triggers and datetime columns");
    if (!row[0].IsNull()) {
      RAVLEN_ASSIGN_OR_RETURN(reasons, ValueToInt64(row[0]));
    }
  }
  RAVLEN_RETURN_IF_ERROR(rows->Err(), "error reading the table's constraints, triggers and datetime columns");
  (void)rows->Close();
  return reasons == 0;
}

Result<bool> LoadsStraight(const Mssql& system, std::span<const ColumnInfo> columns, std::string_view schema,
                           std::string_view table) {
  RAVLEN_ASSIGN_OR_RETURN(const bool in_order, FillsEveryColumnInOrder(system, columns, schema, table));
  if (!in_order) return false;
  return BcpCopiesAsInsertWould(system, GetSchemaPeriodTable(schema, table, system, true));
}

// The identity columns of a table, which an explicit value reaches only under IDENTITY_INSERT.
Result<std::vector<std::string>> IdentityColumns(const Mssql& system, std::string_view qualified_table) {
  RAVLEN_ASSIGN_OR_RETURN(std::unique_ptr<RowSet> rows,
                          system.Query(fmt::format("SELECT name FROM sys.identity_columns WHERE object_id = "
                                                   "OBJECT_ID({})",
                                                   MssqlStringLiteral(qualified_table))),
                          "error reading the identity columns");
  std::vector<std::string> names;
  std::vector<Value> row(1);
  while (rows->Next()) {
    RAVLEN_RETURN_IF_ERROR(rows->Scan(row), "error reading the identity columns");
    if (!row[0].IsNull()) AppendNaturalText(names.emplace_back(), row[0]);
  }
  RAVLEN_RETURN_IF_ERROR(rows->Err(), "error reading the identity columns");
  (void)rows->Close();
  return names;
}

// "Explicit value must be specified for identity column ... when IDENTITY_INSERT is set to ON"
// (and refused while it is OFF): the source's values of an identity column go in under
// IDENTITY_INSERT, as bcp -E would keep them. It is a setting of the session, so the three
// statements go as one batch on one connection, and a failed statement turns it off again before
// the failure is passed on, leaving the pooled session as it was.
std::string UnderIdentityInsert(std::string_view target, std::string_view statement) {
  return fmt::format("SET IDENTITY_INSERT {0} ON; BEGIN TRY {1}; END TRY BEGIN CATCH SET IDENTITY_INSERT {0} OFF; "
                     "THROW; END CATCH; SET IDENTITY_INSERT {0} OFF;",
                     target, statement);
}

// Whether the file fills any of the identity columns.
bool FillsAny(std::span<const std::string> identity, std::span<const std::string> filled) {
  return std::ranges::any_of(identity, [&](const std::string& name) { return std::ranges::find(filled, name) != filled.end(); });
}

using MergePlan = MergeTarget;

Result<MergePlan> PlanMerge(const Mssql& system, const TransferJob& transfer, std::string_view schema,
                            std::string_view table, std::span<const ColumnInfo> columns) {
  RAVLEN_ASSIGN_OR_RETURN(std::vector<std::string> key, ReadMergeKey(schema, table, system),
                          "error scanning table primary index infos rows");
  return PlanMergeTarget(system, transfer, schema, table, columns, std::move(key), true);
}

// The work table holds the filled columns only, in the file's order, so that bcp fills it by
// position and target columns the source lacks (NOT NULL ones with a default among them) stay out
// of its way. A table of the name left by an earlier run goes first.
std::string BuildWorkTableStatement(const Mssql& system, const MergePlan& plan, std::string_view work_table) {
  return fmt::format("{} SELECT {} INTO {} FROM {} WHERE 1=2;", DropStatement(work_table),
                     JoinEscaped(plan.columns.filled, system), work_table, plan.target);
}

// No delete clause: a file holds only part of the source, so a row it lacks may have come with an
// earlier file; the delete runs once, after the last file, against every work table.
std::string BuildMergeStatement(const Mssql& system, const MergePlan& merge, const TransferJob& transfer,
                                std::string_view work_table) {
  const MergeColumns& plan = merge.columns;
  const MergeInfo merge_info = transfer.merge_info ? *transfer.merge_info : MergeInfo{};
  const std::string source = Alias(merge_info.source_alias, kDefaultSourceAlias, system);
  const std::string target = Alias(merge_info.target_alias, kDefaultTargetAlias, system);
  const MergeLists lists = BuildMergeLists(plan, system, source, "SYSDATETIME()", target + ".");
  std::string sql = fmt::format("MERGE {} AS {} USING {} AS {} ON ({})", merge.target, target, work_table, source,
                                KeyMatch(plan.key, target, source, system));
  // An empty SET list is a syntax error; with every column kept as it is, a matched row is left alone.
  if (merge_info.update && !lists.update_list.empty()) {
    sql += " WHEN MATCHED";
    if (!merge_info.update_when_matched.empty()) sql += fmt::format(" AND ({})", merge_info.update_when_matched);
    sql += " THEN UPDATE SET " + lists.update_list;
  }
  sql += fmt::format(" WHEN NOT MATCHED BY TARGET THEN INSERT ({}) VALUES ({});", lists.inserted_columns, lists.values);
  return sql;
}

}  // namespace

BcpFeatures Mssql::ProbeBcp(std::stop_token stop) const {
  std::call_once(bcp_probed_, [&] {
    // Without arguments bcp prints its usage and exits 1; the usage lists every option it takes.
    const ProcessRequest request{
        .argv = {"bcp"},
        .environment = {{std::string(kUtf8Locale.first), std::string(kUtf8Locale.second)}},
        .stop = std::move(stop),
    };
    auto outcome = RunProcess(request);
    if (!outcome || outcome->cancelled) return;
    const std::string& usage = outcome->output;
    bcp_features_ = {.code_page = usage.find("-C") != std::string::npos,
                     .trust_server_certificate = usage.find("[-u") != std::string::npos,
                     .encryption = usage.find("[-Y") != std::string::npos};
  });
  return bcp_features_;
}

// Committed per file: straight into the table where bcp's copy leaves what the all-or-nothing
// insert would; otherwise each file goes through a work table of its own, so that the rows never
// depend on which path loaded them.
Result<int64_t> Mssql::RunInsertCmd(const FinalCsvInfo& csv, const TransferJob& transfer,
                                    std::span<const ColumnInfo> columns, std::string_view schema,
                                    std::string_view table) const {
  RAVLEN_ASSIGN_OR_RETURN(const bool straight, LoadsStraight(*this, columns, schema, table),
                          "failed to upload csv to mssql");
  if (straight) return Bcp(csv, transfer, BcpTarget(*this, schema, table), ProbeBcp(transfer.cancellation));
  if (!columns.empty()) return InsertFileThroughWorkTable(*this, csv, transfer, columns, schema, table);
  // Without the file's columns its fields fill the table's columns in order.
  RAVLEN_ASSIGN_OR_RETURN(const std::vector<ColumnInfo> table_columns, GetTableColumnInfos(schema, table, *this),
                          "failed to upload csv to mssql");
  return InsertFileThroughWorkTable(*this, csv, transfer, table_columns, schema, table);
}

namespace {

// How bcp fills a work table, the merge's and the insert's alike: by position, the file's fields in
// the work table's column order.
template <typename Frame>
class FilledByBcp : public Frame {
 public:
  using Frame::Frame;

  size_t MaxTableNameBytes() const override { return kMssqlMaxIdentifierLength; }
  Result<int64_t> Load(const FinalCsvInfo& csv, std::string_view work_table) const override {
    return Bcp(csv, this->transfer_, BcpTarget(this->system_, this->schema_, work_table),
               this->system_.ProbeBcp(this->transfer_.cancellation));
  }
  Status DescribeLoad(std::string_view sample_file, std::string_view work_table,
                      LoadDescription& description) const override {
    description.argv =
        DescribedBcp(sample_file, this->transfer_, BcpTarget(this->system_, this->schema_, work_table),
                     this->system_.ProbeBcp(this->transfer_.cancellation));
    return {};
  }
};

// Each file goes into a work table that bcp fills by position, then MERGE moves its rows.
class MssqlWorkTableMerge final : public FilledByBcp<WorkTableBesideTarget<Mssql>> {
 public:
  MssqlWorkTableMerge(const Mssql& system, const TransferJob& transfer, std::string_view schema, MergePlan plan,
                      bool fills_identity)
      : FilledByBcp(system, transfer, schema, std::move(plan)), fills_identity_(fills_identity) {}

  std::vector<std::string> CreateStatements(std::string_view work_table) const override {
    return {BuildWorkTableStatement(system_, plan_, Qualified(work_table))};
  }
  // The MERGE's insert gives identity columns their source values the same way as an insert.
  std::vector<std::string> MoveStatements(std::string_view work_table) const override {
    std::string merge = BuildMergeStatement(system_, plan_, transfer_, Qualified(work_table));
    if (!fills_identity_) return {std::move(merge)};
    merge.pop_back();  // its ";" goes inside the batch
    return {UnderIdentityInsert(plan_.target, merge)};
  }

 private:
  bool fills_identity_;
};

// Every file goes into one work table that bcp fills by position; after the last one a single
// INSERT ... SELECT moves every row into the target.
class MssqlWorkTableInsert final : public FilledByBcp<WorkTableInsertBesideTarget<Mssql>> {
 public:
  MssqlWorkTableInsert(const Mssql& system, const TransferJob& transfer, std::string_view schema, InsertTarget plan,
                       bool fills_identity)
      : FilledByBcp(system, transfer, schema, std::move(plan)), fills_identity_(fills_identity) {}

  std::vector<std::string> MoveStatements(std::string_view work_table) const override {
    if (!fills_identity_) return {InsertStatement(work_table) + ";"};
    return {UnderIdentityInsert(plan_.target, InsertStatement(work_table))};
  }

 private:
  bool fills_identity_;
};

}  // namespace

Result<std::unique_ptr<WorkTableLoad>> Mssql::PlanWorkTableLoad(const TransferJob& transfer,
                                                                std::span<const ColumnInfo> columns,
                                                                std::string_view schema,
                                                                std::string_view table) const {
  if (!transfer.merge_info) {
    RAVLEN_ASSIGN_OR_RETURN(InsertTarget insert, PlanInsertTarget(*this, schema, table, columns));
    RAVLEN_ASSIGN_OR_RETURN(const std::vector<std::string> identity, IdentityColumns(*this, insert.target.target));
    const bool fills_identity = FillsAny(identity, insert.target.columns.filled);
    return std::make_unique<MssqlWorkTableInsert>(*this, transfer, schema, std::move(insert), fills_identity);
  }
  RAVLEN_ASSIGN_OR_RETURN(MergePlan plan, PlanMerge(*this, transfer, schema, table, columns));
  RAVLEN_ASSIGN_OR_RETURN(const std::vector<std::string> identity, IdentityColumns(*this, plan.target));
  // An identity column takes no update ("Cannot update identity column"): a matched row keeps it.
  for (const std::string& name : identity) {
    if (std::ranges::find(plan.columns.excluded, name) == plan.columns.excluded.end()) {
      plan.columns.excluded.push_back(name);
    }
  }
  const bool fills_identity = FillsAny(identity, plan.columns.filled);
  return std::make_unique<MssqlWorkTableMerge>(*this, transfer, schema, std::move(plan), fills_identity);
}

Result<std::unique_ptr<InsertSession>> Mssql::OpenInsertSession(const TransferJob& transfer) const {
  if (transfer.commit_per_file) return FileByFileInsert::Of(*this, transfer);
  return std::make_unique<WorkTableInsert>(*this, transfer);
}

Result<LoadDescription> Mssql::DescribeLoad(const TransferJob& transfer, std::span<const ColumnInfo> columns,
                                            std::string_view schema, std::string_view table,
                                            std::string_view sample_file) const {
  LoadDescription description;
  const BcpFeatures bcp_features = ProbeBcp(transfer.cancellation);
  if (transfer.merge_info || !transfer.commit_per_file) {
    RAVLEN_RETURN_IF_ERROR(DescribeThroughWorkTable(*this, transfer, columns, schema, table, sample_file,
                                                         description));
    return description;
  }
  // Committed per file: the same choice RunInsertCmd makes.
  auto straight = LoadsStraight(*this, columns, schema, table);
  if (!straight) return WrapError(std::move(straight).error(), "failed to upload csv to mssql");
  if (!*straight) {
    RAVLEN_RETURN_IF_ERROR(DescribeThroughWorkTable(*this, transfer, columns, schema, table, sample_file, description));
    return description;
  }
  description.argv = DescribedBcp(sample_file, transfer, BcpTarget(*this, schema, table), bcp_features);
  return description;
}

// Target rows whose key none of the work tables holds; with no work table at all (a source without
// rows) that is every row the user's condition picks.
Result<std::string> Mssql::BuildMergeDeleteStatement(const TransferJob& transfer, std::string_view schema,
                                                 std::string_view table) const {
  // Asked first: a transfer that deletes nothing needs no key, and no catalog query.
  if (!transfer.merge_info || !transfer.merge_info->delete_) return std::string();
  auto key = ReadMergeKey(schema, table, *this);
  if (!key) return WrapError(std::move(key).error(), "error scanning table primary key index infos");
  const MergeInfo& merge_info = *transfer.merge_info;
  const std::string source = Alias(merge_info.source_alias, kDefaultSourceAlias, *this);
  const std::string target = Alias(merge_info.target_alias, kDefaultTargetAlias, *this);

  std::string sql = fmt::format("DELETE {0} FROM {1} AS {0}", target, GetSchemaPeriodTable(schema, table, *this, true));
  sql += MergeDeleteWhere(transfer, schema, *key, source, target, " AS ", *this);
  sql += ';';
  return sql;
}

std::string Mssql::BuildDropWorkTableStatement(std::string_view schema, std::string_view temp_table) const {
  return DropStatement(GetSchemaPeriodTable(schema, temp_table, *this, true));
}

// SELECT ... INTO passes a column's IDENTITY property on, and the key table's values all come with
// an explicit INSERT; the documented exception "Multiple SELECT statements are joined by using
// UNION" keeps the property away.
std::string Mssql::BuildKeyTableStatement(std::string_view key_table, std::string_view key_list,
                                          std::string_view work_table) const {
  return fmt::format("SELECT {1} INTO {0} FROM {2} WHERE 1=0 UNION ALL SELECT {1} FROM {2} WHERE 1=0;", key_table,
                     key_list, work_table);
}

}  // namespace ravlen
