/*
 * Works out what a transfer would do and renders the result as text. PlanTransfer fills one
 * TransferPlan in a fixed order: the definition's checks, the two connections, the source columns,
 * then partitions, target statements and the load, which all rely on those columns. Problems are
 * collected in failed_checks; one that leaves the later steps nothing to build on ends the
 * planning, while others let it go on, so that a single dry run reports as much as it can.
 * FormatTransferPlan then prints whatever was gathered, including a plan that ended early.
 */
#include "transfers/dry_run.h"

#include "core/partitions.h"

#include <memory>

#include <fmt/format.h>

#include "common/log.h"
#include "common/scope_exit.h"
#include "pipeline/loading.h"
#include "model/pipe_type_table.h"
#include "core/readers.h"
#include "dialects/dialects.h"
#include "transfers/target_steps.h"
#include "transfers/validation.h"

namespace ravlen {
namespace {

// Every loader marked present, so that validation reports only the definition's own problems; a
// missing loader is a check of its own, after which the plan goes on.
ToolAvailability EveryLoader() {
  ToolAvailability tools;
  for (const LoaderProgram& loader : DialectLoaders()) tools.MarkAvailable(loader.program);
  return tools;
}

using OpenedSystem = std::unique_ptr<System, void (*)(System*)>;

// The deleter of OpenedSystem: each way out of PlanTransfer closes the pool before the system is
// deleted. A failed close is dropped, since a deleter has no caller to report it to.
void CloseAndDelete(System* system) {
  if (system == nullptr) return;
  (void)system->CloseConnectionPool(false);
  delete system;
}

// `options.open_system`, when set, replaces NewSystem and is not given the stop token. Ownership
// then moves to a pointer that also closes the pool.
Result<OpenedSystem> Open(const ConnectionInfo& connection, std::stop_token stop, const RunOptions& options) {
  auto system = options.open_system ? options.open_system(connection) : NewSystem(connection, std::move(stop));
  if (!system) return std::unexpected(std::move(system).error());
  return OpenedSystem(system->release(), CloseAndDelete);
}

// A table name takes precedence: the query is run only when the table is empty.
Result<std::vector<ColumnInfo>> ReadSourceColumns(const Transfer& transfer, const System& source) {
  const SourceInfo& source_info = transfer.source_info;
  const std::string& schema = source_info.connection_info.schema;
  if (!source_info.table.empty()) {
    auto columns = GetTableColumnInfos(schema, source_info.table, source);
    if (!columns) return WrapError(std::move(columns).error(), "error getting source table column infos");
    return columns;
  }
  // A query tells its columns only once it runs; its rows are left unread.
  auto rows = source.Query(source_info.query);
  if (!rows) return WrapError(std::move(rows).error(), "error querying source");
  // Set up right after the query succeeded, so the rows are closed whether or not their columns
  // can be read.
  ScopeExit close_rows([&] { (void)(*rows)->Close(); });
  auto columns = GetQueryColumnInfos(**rows, source);
  if (!columns) return WrapError(std::move(columns).error(), "error getting query column infos");
  return columns;
}

// Whether the catalog knows a column of the table: the query the transfer reads its columns with.
Result<bool> TableExists(std::string_view schema, std::string_view table, const System& system) {
  auto rows = system.GetTableColumnInfosRows(schema, table);
  if (!rows) return std::unexpected(std::move(rows).error());
  const bool any = (*rows)->Next();
  // Next gives false both for no rows and for a failed read; without this check a catalog error
  // would pass for a missing table.
  RAVLEN_RETURN_IF_ERROR((*rows)->Err(), "error reading the catalog");
  (void)(*rows)->Close();
  return any;
}

// Leaves exactly one result: a described load for a table that exists and stays, a note for one
// still to be created, or a failed check when the options cannot work together or a lookup fails.
void PlanLoad(const Transfer& transfer, const System& target, std::span<const ColumnInfo> columns,
              TransferPlan& plan) {
  const TargetInfo& target_info = transfer.target_info;
  const std::string& schema = target_info.connection_info.schema;
  const std::string qualified = GetSchemaPeriodTable(schema, target_info.table, target, true);

  auto found = TableExists(schema, target_info.table, target);
  if (!found) {
    plan.failed_checks.push_back(fmt::format("the target table {} cannot be looked up :: {}", qualified,
                                             found.error().message()));
    return;
  }
  const bool exists = *found;
  // A merge never counts its table as dropped, even with the drop option set. For an insert into
  // an existing table, the drop option without the create option ends in the "would be dropped"
  // check below.
  const bool dropped = exists && !transfer.merge_info && target_info.drop_table_if_exists;
  if ((!exists || dropped) && !target_info.create_table_if_not_exists) {
    plan.failed_checks.push_back(fmt::format("the target table {} {}, and -target-create-table-if-not-exists is not "
                                             "given",
                                             qualified, dropped ? "would be dropped" : "does not exist"));
    return;
  }
  if (!exists || dropped) {
    // Since a merge is never `dropped`, getting here with one means that the table is absent and
    // the create option is set.
    if (transfer.merge_info) {
      plan.failed_checks.push_back(
          fmt::format("a merge needs a key, and the target table {} does not exist: a table the transfer creates "
                      "has none",
                      qualified));
      return;
    }
    plan.load_note = fmt::format("the loader's statement is built from the columns of {} once it is created",
                                 qualified);
    return;
  }

  // From here on the table exists and will not be dropped, so the load can be described against it
  // as it stands.
  auto load = DescribeFirstLoad(target, JobOf(transfer), columns);
  if (!load) {
    plan.failed_checks.push_back(fmt::format("the load would fail :: {}", load.error().message()));
    return;
  }
  plan.load = std::move(*load);
}

// The target statements of the steps before the load: the run's own list of them.
void PlanTargetStatements(const Transfer& transfer, const System& target, std::span<const ColumnInfo> columns,
                          TransferPlan& plan) {
  // The steps that need no columns come first and those built from the columns are appended, so
  // the plan lists them in that order.
  std::vector<TargetStep> steps = TargetStepsBeforeColumns(transfer, target);
  std::ranges::move(TargetStepsWithColumns(transfer, target, columns), std::back_inserter(steps));
  for (TargetStep& step : steps) {
    // A statement that cannot be built is recorded with its step's context and the loop goes on,
    // so the later steps still appear in the plan.
    if (!step.step.statement) {
      plan.failed_checks.push_back(fmt::format("{} :: {}", step.context, step.step.statement.error().message()));
    } else {
      plan.target_statements.push_back(std::move(*step.step.statement));
    }
  }
}

// An argument as a shell would need it written, so that a printed command can be pasted.
std::string ShellWord(std::string_view argument) {
  // An empty argument is not plain: written bare it would vanish from the command, so it comes out
  // as a pair of single quotes.
  const bool plain = !argument.empty() && argument.find_first_not_of(
                                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./=:@%+,-") ==
                                              std::string_view::npos;
  if (plain) return std::string(argument);
  std::string word = "'";
  for (const char c : argument) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

// A statement of several lines keeps its own line breaks, each line under the first and without
// the blanks it ended with.
void AppendIndented(std::string& out, std::string_view text, std::string_view indent) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return;
  // Blanks are cut only at the two ends of the whole text, so later lines keep their own leading
  // blanks. With an indent of two, a second line that began with one blank is printed with three.
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  while (!text.empty()) {
    const size_t line_break = text.find('\n');
    std::string_view line = text.substr(0, line_break);
    // Without a further line break the rest becomes empty, which ends the loop. An empty line in
    // the middle is kept and printed as the indent alone.
    text = line_break == std::string_view::npos ? std::string_view() : text.substr(line_break + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    out += indent;
    out += line;
    out += '\n';
  }
}

// A query is described without its text, and a schema is shown only when the connection has one,
// as in public.orders.
std::string Described(const ConnectionInfo& connection, std::string_view table, std::string_view query) {
  std::string text = fmt::format("{} {}", connection.type, connection.name);
  if (!query.empty()) return text + " query";
  if (!connection.schema.empty()) return fmt::format("{} table {}.{}", text, connection.schema, table);
  return fmt::format("{} table {}", text, table);
}

}  // namespace

// Each partition's share of the source, counted, with the split they all agree on: bounds read
// here stay fixed only if given with -source-partition-bounds.
void PlanPartitions(const Transfer& transfer, const System& source, TransferPlan& plan) {
  const SourcePartitioning& partition = transfer.source_info.partition;
  // Needs `plan.source_columns` to be filled already, as the source statement is built from them.
  const std::string source_sql = SourceStatement(transfer, source, plan.source_columns);
  auto split = PlanSplit(source, source_sql, partition);
  if (!split) {
    plan.failed_checks.push_back(fmt::format("error partitioning the source :: {}", split.error().message()));
    return;
  }
  // Whichever case applies, the first entry pushed describes the split as a whole, and
  // FormatTransferPlan prints it as the heading of the entries after it.
  if (split->by_hash) {
    plan.partitions.push_back(fmt::format("{} partitions by the hash of {}", split->count, partition.column));
  } else if (split->bounds) {
    plan.partitions.push_back(fmt::format("{} partitions by ranges of {}, bounds {} (-source-partition-bounds {} "
                                          "keeps them fixed)",
                                          split->count, partition.column, FormatPartitionBounds(*split->bounds),
                                          FormatPartitionBounds(*split->bounds)));
  } else {
    plan.partitions.push_back(fmt::format("{} partitions of {}, which holds no value: the first takes every row",
                                          split->count, partition.column));
  }
  const std::string column_sql = EscapeIfNeeded(partition.column, source);
  for (int index = 0; index < split->count; ++index) {
    // A transfer of one partition counts that share alone: with 4 partitions and index 2, only
    // partition 2 is listed. A negative index lists all four.
    if (partition.index >= 0 && index != partition.index) continue;
    // A count that fails is no failed check: its message takes the place of the number and the
    // next partition is still counted.
    auto rows = CountRows(source, SelectPartition(source, source_sql, *split, index));
    plan.partitions.push_back(fmt::format("partition {}: {} ({})", index,
                                          PartitionCondition(source, *split, index, column_sql),
                                          rows ? fmt::format("{} rows", *rows) : rows.error().message()));
  }
}

TransferPlan PlanTransfer(const Transfer& transfer, const ToolAvailability& tools, const RunOptions& options) {
  TransferPlan plan;
  for (const auto& [key, message] : Validate(transfer, EveryLoader())) {
    plan.failed_checks.push_back(fmt::format("{}: {}", key, message));
  }
  // A definition with problems of its own ends here, before a connection is opened.
  if (!plan.failed_checks.empty()) return plan;
  if (const DialectDescriptor* target = FindDialect(transfer.target_info.connection_info.type)) {
    const std::string_view missing = MissingLoaderRefusal(*target, transfer.target_info, tools);
    // Recorded without returning, so the columns, statements and load are still planned on a
    // machine that lacks the loader.
    if (!missing.empty()) plan.failed_checks.push_back(fmt::format("loader missing: {}", missing));
  }

  auto source = Open(transfer.source_info.connection_info, transfer.context, options);
  if (!source) {
    plan.failed_checks.push_back(fmt::format("error creating source system :: {}", source.error().message()));
    return plan;
  }
  auto target = Open(transfer.target_info.connection_info, transfer.context, options);
  if (!target) {
    plan.failed_checks.push_back(fmt::format("error creating target system :: {}", target.error().message()));
    return plan;
  }
  auto columns = ReadSourceColumns(transfer, **source);
  if (!columns) {
    plan.failed_checks.push_back(columns.error().message());
    return plan;
  }
  plan.source_columns = std::move(*columns);
  // Comes before the next call, which is handed the same columns: the partition queries are built
  // from the columns as read from the source, the target's statements and the load from what that
  // call leaves.
  if (transfer.source_info.partition.Partitioned()) PlanPartitions(transfer, **source, plan);
  ForgetDeclaredTypesAcrossSystems(transfer, plan.source_columns);
  PlanTargetStatements(transfer, **target, plan.source_columns, plan);
  PlanLoad(transfer, **target, plan.source_columns, plan);
  return plan;
}

// Sections with nothing in them are skipped, so a plan that ended at validation prints only the
// transfer, its source and target, and the failed checks.
std::string FormatTransferPlan(const Transfer& transfer, const TransferPlan& plan) {
  const SourceInfo& source = transfer.source_info;
  const TargetInfo& target = transfer.target_info;
  std::string out = fmt::format("dry run of transfer {}: no row is moved and the target is not changed\n", transfer.id);
  out += fmt::format("source: {}\n", Described(source.connection_info, source.table, source.query));
  out += fmt::format("target: {} ({})\n", Described(target.connection_info, target.table, {}),
                     transfer.merge_info ? "merge" : "insert");
  if (!plan.source_columns.empty()) {
    out += "source columns and their pipe types:\n";
    size_t width = 0;
    // The longest name sets the padding that lines up the types: with id and created_at the width
    // is 10, so id is followed by eight blanks and the two that separate the columns.
    for (const ColumnInfo& column : plan.source_columns) width = std::max(width, column.name.size());
    for (const ColumnInfo& column : plan.source_columns) {
      out += fmt::format("  {:<{}}  {}", column.name, width, PipeTypeName(column.pipe_type));
      if (!column.declared_type.empty()) out += fmt::format(" (declared {})", column.declared_type);
      out += '\n';
    }
  }
  for (size_t line = 0; line < plan.partitions.size(); ++line) {
    // The first entry is the heading PlanPartitions put there; the others are indented under it.
    out += line == 0 ? plan.partitions[line] + ":\n" : "  " + plan.partitions[line] + "\n";
  }
  if (!plan.target_statements.empty()) {
    out += "statements on the target before the load:\n";
    for (const std::string& statement : plan.target_statements) AppendIndented(out, statement, "  ");
  }
  // PlanLoad sets the load or the note, never both. When it recorded a failed check instead,
  // neither branch prints and the reason appears at the end.
  if (plan.load) {
    if (!plan.load->merge_key.empty()) {
      std::string key;
      for (const std::string& column : plan.load->merge_key) key += (key.empty() ? "" : ", ") + column;
      out += fmt::format("merge key: {}\n", key);
    }
    out += "the load of each final file";
    out += transfer.merge_info ? " (into a work table of its own, merged into the target by the key):\n" : ":\n";
    if (!plan.load->argv.empty()) {
      std::string command;
      // Each argument is quoted on its own before joining, so blanks inside one do not split it
      // when the command is pasted.
      for (const std::string& argument : plan.load->argv) command += (command.empty() ? "" : " ") + ShellWord(argument);
      out += "  loader program:\n";
      AppendIndented(out, command, "    ");
    }
    if (!plan.load->statements.empty()) {
      out += "  statements:\n";
      for (const std::string& statement : plan.load->statements) AppendIndented(out, statement, "    ");
    }
  } else if (!plan.load_note.empty()) {
    out += fmt::format("the load: {}\n", plan.load_note);
  }
  if (plan.CouldRun()) {
    out += "the transfer could run\n";
    return out;
  }
  out += "failed checks:\n";
  // A message may span several lines, as those passed on from a database can, and each of them is
  // indented.
  for (const std::string& check : plan.failed_checks) AppendIndented(out, check, "  ");
  out += fmt::format("the transfer could not run: {} check{} failed\n", plan.failed_checks.size(),
                     plan.failed_checks.size() == 1 ? "" : "s");
  return out;
}

}  // namespace ravlen
