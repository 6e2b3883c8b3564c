/*
 * Holds the SQL plumbing the dialects share: default statements and error wrapping on System, plus
 * free functions that quote names, choose column types, and build and run DDL. A step is first
 * built as an SqlStep with its failure and success texts; RunSqlStep then sends it through
 * System::Exec and logs the success. The builders call back into the dialect's virtual methods for
 * escaping, reserved words, types and statement text, so building a table's statement may query
 * the target before anything is created. The step functions take names unescaped and escape them
 * on the way into the statement.
 */
#include "core/system.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "core/sqids.h"

namespace ravlen {

// Takes over the connection, which the other methods dereference without a check, so it must not
// be null. The traits are copied and need not outlive the call.
System::System(std::string name, const DialectTraits& traits, std::unique_ptr<DbExecutor> connection)
    : name_(std::move(name)), traits_(traits), connection_(std::move(connection)) {}

// The count of affected rows is dropped; callers learn only whether the statement ran.
Status System::Exec(std::string_view sql) const {
  if (auto affected = connection_->Exec(sql); !affected) {
    return WrapError(std::move(affected).error(), fmt::format("error running ddl/dml on {} :: {}", name_, sql));
  }
  return {};
}

Result<std::unique_ptr<RowSet>> System::Query(std::string_view sql) const {
  auto rows = connection_->Query(sql);
  if (!rows) return WrapError(std::move(rows).error(), fmt::format("error running dql on {} :: {}", name_, sql));
  return rows;
}

Status System::CloseConnectionPool(bool log_errors) const {
  auto closed = connection_->Close(log_errors);
  // Logging does not swallow the failure: the caller still gets it back and decides whether it
  // matters.
  if (!closed && log_errors) LogError("error closing {} connection pool :: {}", name_, closed.error().message());
  return closed;
}

std::string System::BuildCreateSchemaStatement(std::string_view schema) const {
  return fmt::format("CREATE SCHEMA IF NOT EXISTS {}", EscapeIfNeeded(schema, *this));
}

// The texts go in exactly as given, so they must be escaped already. Name s.t, definitions "id
// int" and key "id" give: create table if not exists s.t (id int, primary key (id)).
std::string System::BuildCreateTableStatement(const TableName& table, std::string_view column_definitions,
                                                 std::string_view primary_key_columns) const {
  std::string sql = fmt::format("create table if not exists {} ({}", table.qualified, column_definitions);
  if (!primary_key_columns.empty()) fmt::format_to(std::back_inserter(sql), ", primary key ({})", primary_key_columns);
  sql += ')';
  return sql;
}

std::string System::BuildDropTableStatement(std::string_view table) const {
  return fmt::format("drop table if exists {}", table);
}

FinalFileFormat System::GetFinalFileFormat(const TransferJob& transfer) const {
  return FinalFileFormat{.layout = {}, .null_text = transfer.null};
}

std::string System::SelectTableQuery(std::string_view table_reference, std::span<const ColumnInfo>) const {
  return "SELECT * FROM " + std::string(table_reference);
}

// The default for a dialect without snapshots. One that sets exports_snapshots in its traits has
// to override this, or every export fails.
Result<std::unique_ptr<HeldSnapshot>> System::ExportSnapshot() const {
  return Fail("{} exports no snapshot", GetSystemName());
}

ConnectOptions ConnectOptionsOf(const ConnectionInfo& connection, std::stop_token stop) {
  ConnectOptions options;
  options.stop = std::move(stop);
  options.password = connection.password;
  options.snapshot = connection.snapshot;
  return options;
}

std::string GetSchemaPeriodTable(std::string_view schema, std::string_view table, const System& system,
                                 bool escape) {
  std::string escaped_schema = escape ? EscapeIfNeeded(schema, system) : std::string(schema);
  std::string escaped_table = escape ? EscapeIfNeeded(table, system) : std::string(table);
  // Without a required schema the schema argument is ignored, even when one was given.
  if (!system.traits().schema_required) return escaped_table;
  return escaped_schema + "." + escaped_table;
}

namespace {

// Decodes the code point at `pos`, advancing it; a malformed sequence yields U+FFFD and one byte.
UChar32 NextCodePoint(std::string_view text, int32_t& pos) {
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()), c);
  // U8_NEXT reports a malformed sequence as a negative value, which must not reach the character
  // property calls.
  return c < 0 ? 0xFFFD : c;
}

// Tests whole code points rather than bytes, so white space outside ASCII, such as U+00A0, is
// found too.
bool HasWhiteSpace(std::string_view identifier) {
  for (int32_t pos = 0; pos < static_cast<int32_t>(identifier.size());) {
    if (u_isUWhiteSpace(NextCodePoint(identifier, pos))) return true;
  }
  return false;
}

// Malformed UTF-8 has no lower-case form equal to itself, so it counts as differing.
bool DiffersFromLowerCase(std::string_view identifier) {
  for (int32_t pos = 0; pos < static_cast<int32_t>(identifier.size());) {
    // Decodes directly instead of through NextCodePoint, which would turn malformed bytes into
    // U+FFFD. That character is its own lower case, so the damage would go unnoticed.
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(identifier.data()), pos, static_cast<int32_t>(identifier.size()), c);
    if (c < 0) return true;
    if (u_tolower(c) != c) return true;
  }
  return false;
}

}  // namespace

// Runs the checks in turn and stops at the first that asks for quotes. An empty name is answered
// first, so it stays bare even where the traits quote every identifier.
bool NeedsEscaping(std::string_view identifier, const System& system) {
  if (identifier.empty()) return false;
  if (system.IsReservedKeyword(identifier)) return true;
  if (HasWhiteSpace(identifier)) return true;
  // The first byte is judged as a Latin-1 character, so a name starting with a multi-byte UTF-8
  // letter (lead byte 0xC0 to 0xFF) passes here.
  const auto first = static_cast<unsigned char>(identifier[0]);
  // '#' and '@' are accepted only in first place: #tmp can stay bare, while a#b is caught by the
  // loop below.
  if (!u_isalpha(first) && first != '#' && first != '@' && first != '_') return true;
  // A bare name may have its case folded by the database: under kFoldLower, Name would be read as
  // name. Quoting keeps the capitals.
  if (DiffersFromLowerCase(identifier)) return true;
  if (system.traits().escapes_every_identifier) return true;
  // Decoding starts after the first byte, so the tail of a multi-byte first letter counts as a
  // stray continuation byte and the name is quoted: erring towards quoting is always safe.
  const std::string_view rest = identifier.substr(1);
  for (int32_t pos = 0; pos < static_cast<int32_t>(rest.size());) {
    const UChar32 c = NextCodePoint(rest, pos);
    // Anything but a letter, a decimal digit or an underscore needs quotes, so a-b and a.b are
    // both quoted. A malformed byte decodes to U+FFFD, which is no letter, and is quoted as well.
    if (!u_isalpha(c) && u_charType(c) != U_DECIMAL_DIGIT_NUMBER && c != '_') return true;
  }
  return false;
}

std::string EscapeIfNeeded(std::string_view identifier, const System& system) {
  if (NeedsEscaping(identifier, system)) return system.Escape(identifier);
  return std::string(identifier);
}

// The match is one-sided under the folding rules, because only the unquoted name is folded. With
// kFoldLower, NAME stands for the column name, but name does not stand for the column NAME.
bool SameUnquotedName(std::string_view unquoted, std::string_view column, const System& system) {
  if (unquoted == column) return true;
  const UnquotedNames rule = system.traits().unquoted_names;
  if (rule == UnquotedNames::kCaseInsensitive) return EqualsIgnoreCase(unquoted, column);
  // Folding works byte by byte and keeps the length, so names of different lengths cannot match.
  if (unquoted.size() != column.size()) return false;
  // ASCII letters only: the folding the databases apply to unquoted names.
  const auto fold = [rule](char c) {
    if (rule == UnquotedNames::kFoldLower) return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  };
  // fold is passed as the projection of the first range alone; the column's own spelling is
  // compared untouched.
  return std::ranges::equal(unquoted, column, {}, fold);
}

SqlStep CreateSchemaStep(std::string_view schema, const System& system) {
  return {.statement = system.BuildCreateSchemaStatement(schema),
          .failure = fmt::format("error creating schema {}", schema),
          .done = fmt::format("schema {} created if not exists in {}", schema, system.GetSystemName())};
}

Status CreateSchemaIfNotExists(std::string_view schema, const System& system) {
  return RunSqlStep(CreateSchemaStep(schema, system), system);
}

namespace {

// Prefers the type the source declared, if the target has it, and otherwise maps the pipe type.
// The map remembers both yes and no answers by type name; a failed lookup is not remembered and
// ends the call with an error.
Result<std::string> CreateType(const ColumnInfo& column, const System& system,
                               std::map<std::string, bool, std::less<>>& has_declared_type) {
  if (column.declared_type.empty()) return system.PipeTypeToCreateType(column);
  auto known = has_declared_type.find(column.declared_type);
  if (known == has_declared_type.end()) {
    auto has = system.HasDeclaredType(column.declared_type);
    if (!has) return WrapError(std::move(has).error(), fmt::format("error looking up type {}", column.declared_type));
    known = has_declared_type.emplace(column.declared_type, *has).first;
  }
  if (known->second) return column.declared_type;
  // A type of the source's own making (an enum, an extension's type) that this database lacks: the
  // values still arrive, in the type their pipe type maps to.
  auto fallback = system.PipeTypeToCreateType(column);
  if (fallback) {
    LogWarning("column {} is created as {} :: {} has no type {}", column.name, *fallback, system.GetSystemName(),
               column.declared_type);
  }
  return fallback;
}

}  // namespace

// Key columns are listed in the order of `columns`, not in an order of their own: marked columns
// id and region give "id,region".
Result<std::string> BuildCreateTableIfNotExists(std::string_view schema, std::string_view table,
                                                std::span<const ColumnInfo> columns, const System& system,
                                                bool with_primary_key) {
  const std::string name = GetSchemaPeriodTable(schema, table, system, true);

  std::string key_columns;
  for (const ColumnInfo& column : columns) {
    if (!column.is_primary_key) continue;
    if (!key_columns.empty()) key_columns += ',';
    key_columns += EscapeIfNeeded(column.name, system);
  }

  RAVLEN_ASSIGN_OR_RETURN(const std::string definitions, BuildColumnDefinitions(columns, system));
  // An empty key text makes the default statement leave out its primary key clause, which covers
  // both with_primary_key being false and a table with no key column. The TableName only views
  // `name` and the arguments, so it must not be kept beyond this call.
  return system.BuildCreateTableStatement({schema, table, name}, definitions,
                                          with_primary_key ? key_columns : std::string());
}

Result<std::string> BuildColumnDefinitions(std::span<const ColumnInfo> columns, const System& system) {
  // Many columns share a declared type; the target is asked about each type once.
  std::map<std::string, bool, std::less<>> has_declared_type;
  std::string definitions;
  for (size_t i = 0; i < columns.size(); ++i) {
    // The map is shared by the whole loop but lives for one call, so a type created in the target
    // later is seen by the next build.
    auto create_type = CreateType(columns[i], system, has_declared_type);
    if (!create_type) {
      return Fail("error getting create type for column {} :: {}", columns[i].name, create_type.error().message());
    }
    if (i > 0) definitions += ", ";
    definitions += EscapeIfNeeded(columns[i].name, system);
    definitions += ' ';
    definitions += *create_type;
  }
  return definitions;
}

// Building can already query the target for declared types and log fallback warnings, even if the
// step is never run. A build failure does not stop the step from being returned; it travels in
// `statement` until RunSqlStep or another reader checks it.
SqlStep CreateTableStep(std::string_view schema, std::string_view table, std::span<const ColumnInfo> columns,
                        const System& system, bool with_primary_key) {
  const std::string name = GetSchemaPeriodTable(schema, table, system, true);
  return {.statement = BuildCreateTableIfNotExists(schema, table, columns, system, with_primary_key),
          .failure = fmt::format("error running create table {}", name),
          .done = fmt::format("created table {} if not exists in {}", name, system.GetSystemName())};
}

Status CreateTableIfNotExists(std::string_view schema, std::string_view table, std::span<const ColumnInfo> columns,
                              const System& system, bool with_primary_key) {
  return RunSqlStep(CreateTableStep(schema, table, columns, system, with_primary_key), system);
}

SqlStep DropTableStep(std::string_view schema, std::string_view table, const System& system) {
  // Escaped here because BuildDropTableStatement inserts the name as it stands; the messages then
  // show the same spelling as the SQL.
  const std::string name = GetSchemaPeriodTable(schema, table, system, true);
  return {.statement = system.BuildDropTableStatement(name),
          .failure = fmt::format("error dropping table {}", name),
          .done = fmt::format("dropped {} if exists in {}", name, system.GetSystemName())};
}

Status DropTableIfExists(std::string_view schema, std::string_view table, const System& system) {
  return RunSqlStep(DropTableStep(schema, table, system), system);
}

Status RunSqlStep(const SqlStep& step, const System& system) {
  // Must come before the dereference below: a step whose statement failed to build has no SQL to
  // send. The step is const, so its error is copied and the step stays usable.
  if (!step.statement) return std::unexpected(step.statement.error());
  RAVLEN_RETURN_IF_ERROR(system.Exec(*step.statement), step.failure);
  // Reached only after Exec succeeded, so the log never reports a step that failed.
  LogInfo("{}", step.done);
  return {};
}

// Joins prefix and random suffix, shortening only the prefix when the limit is exceeded, so the
// random part stays whole. Nothing here checks the database for an existing table of that name.
std::string GenerateTempTableName(std::string_view prefix, size_t max_bytes) {
  // Names need to differ, not to be unpredictable: a seeded general-purpose generator will do.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  // Both bounds are included, so each draw has 999 possible values and three draws give
  // 997,002,999 combinations.
  std::uniform_int_distribution<uint64_t> draw(0, 998);
  const uint64_t numbers[3] = {draw(generator), draw(generator), draw(generator)};
  const std::string suffix = "Temp" + SqidsEncode(numbers).value_or(std::string());
  std::string name;
  if (prefix.size() + suffix.size() <= max_bytes) {
    name = fmt::format("{}{}", prefix, suffix);
  } else {
    // Cut to fit, with a hash of the whole prefix, so that long names sharing their beginning still
    // give different work tables. FNV-1a: short, stable across builds, and enough to tell names apart.
    uint32_t hash = 2166136261u;
    // The cast keeps bytes above 0x7F from being sign-extended where char is signed, which would
    // change the hash between platforms. The unsigned product wraps at 32 bits by definition.
    for (const char c : prefix) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    const std::string hash_text = fmt::format("_{:08x}", hash);
    // Compared before subtracting, since the unsigned difference would wrap. With a limit of 63, a
    // 12-byte suffix and the 9-byte hash text, 42 bytes of the prefix are kept. A nonzero result
    // is below prefix.size(), because prefix and suffix together exceeded the limit, so the loop
    // below can read prefix[kept].
    size_t kept = max_bytes > suffix.size() + hash_text.size() ? max_bytes - suffix.size() - hash_text.size() : 0;
    // Never inside a UTF-8 sequence.
    while (kept > 0 && (static_cast<unsigned char>(prefix[kept]) & 0xC0) == 0x80) --kept;
    name = fmt::format("{}{}{}", prefix.substr(0, kept), hash_text, suffix);
  }
  LogInfo("generated temp table name :: {}", name);
  return name;
}

}  // namespace ravlen
