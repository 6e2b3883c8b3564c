#include "transfers/validation.h"

#include "core/partitions.h"

#include <fmt/format.h>

#include "model/csv.h"
#include "dialects/dialects.h"

namespace ravlen {
namespace {

class Checker {
 public:
  explicit Checker(ValidationErrors& errors) : errors_(errors) {}

  void Check(bool ok, std::string_view key, std::string message) {
    if (!ok) Refuse(key, std::move(message));
  }
  // A key keeps its first message.
  void Refuse(std::string_view key, std::string message) { errors_.try_emplace(std::string(key), std::move(message)); }

 private:
  ValidationErrors& errors_;
};

void CheckDialectRules(Checker& check, const ConnectionInfo& connection,
                       void (*rules)(const ConnectionInfo&, DefinitionProblems&)) {
  if (rules == nullptr) return;
  DefinitionProblems problems;
  rules(connection, problems);
  for (DefinitionProblem& problem : problems) check.Refuse(problem.key, std::move(problem.message));
}

// The null marker goes into the files unquoted, and only unquoted is it a null; a marker the CSV
// writer would quote, or one a loader reads as something else, would arrive as a text. A client's
// empty marker is replaced by the default when the transfer is built, so an empty one here was set
// by hand; it is refused all the same, as a null in a one-column row would be written as "" and read
// back as an empty text.
// The target's own rule comes before the quoting ones, since it names the reason its users know.
std::string_view NullMarkerProblem(std::string_view null, const DialectDescriptor* target) {
  if (null.empty()) return "must not be empty";
  if (null.find_first_of(",\"\r\n") != std::string_view::npos) {
    return "must not contain a comma, a double quote, a carriage return or a line feed";
  }
  if (target && target->null_marker_problem) {
    if (std::string_view problem = target->null_marker_problem(null); !problem.empty()) return problem;
  }
  if (null == "\\.") return "must not be \\., which the files write quoted";
  constexpr std::string_view kBlanks = " \t\v\f";
  if (CsvFieldNeedsQuotes(null) || kBlanks.find(null.back()) != std::string_view::npos) {
    return "must not start or end with a blank";
  }
  return {};
}

void CheckTargetLoader(Checker& check, const DialectDescriptor& target, const TargetInfo& target_info,
                       const ToolAvailability& tools) {
  if (!target.loader) {
    check.Check(!target_info.use_loader_program, "target-use-loader-program",
                fmt::format("must not be provided for target type {}, which loads without a loader program",
                            target.type));
    return;
  }
  const std::string_view refusal = MissingLoaderRefusal(target, target_info, tools);
  check.Check(refusal.empty(), "target-type", std::string(refusal));
}

}  // namespace

std::string_view MissingLoaderRefusal(const DialectDescriptor& target, const TargetInfo& target_info,
                                      const ToolAvailability& tools) {
  if (!target.loader || (target.loader_on_request && !target_info.use_loader_program)) return {};
  return tools.Has(target.loader->program) ? std::string_view() : target.missing_loader_refusal;
}

// A share of a partitioned copy inserts into the table the prepare step made, beside the other
// shares: it may not drop that table, and a merge's delete of the rows missing from the source would
// need every share's keys.
void CheckPartitioning(Checker& check, const Transfer& transfer) {
  const SourcePartitioning& partition = transfer.source_info.partition;
  if (!partition.Partitioned()) {
    check.Check(partition.count == 0, "source-partitions", "must not be negative");
    check.Check(partition.index == -1, "source-partition-index", "must not be provided without source-partitions");
    return;
  }
  check.Check(!partition.column.empty(), "source-partition-column", "must be provided with source-partitions");
  check.Check(partition.index >= -1 && partition.index < partition.count, "source-partition-index",
              fmt::format("must be from 0 to {}", partition.count - 1));
  if (!partition.bounds.empty()) {
    auto bounds = ParsePartitionBounds(partition.bounds);
    check.Check(bounds.has_value(), "source-partition-bounds", bounds ? std::string() : bounds.error().message());
    check.Check(!partition.by_hash, "source-partition-bounds", "must not be provided with source-partition-hash");
  }
  // Run by this process, the shares come after one prepare step, which drops the table once.
  check.Check(partition.index < 0 || !transfer.target_info.drop_table_if_exists, "target-drop-table-if-exists",
              "must not be provided with source-partition-index: one share would drop the rows of another (drop "
              "the table with -prepare-only)");
  check.Check(!(transfer.merge_info && transfer.merge_info->delete_), "merge-info-delete",
              "must not be provided with source-partitions: deleting the rows the source lacks needs every share's "
              "keys");
}

ValidationErrors Validate(const Transfer& transfer, const ToolAvailability& tools) {
  ValidationErrors errors;
  Checker check(errors);
  const ConnectionInfo& source = transfer.source_info.connection_info;
  const ConnectionInfo& target = transfer.target_info.connection_info;
  const std::string& query = transfer.source_info.query;
  const std::string& source_table = transfer.source_info.table;
  const DialectDescriptor* source_dialect = FindDialect(source.type);
  const DialectDescriptor* target_dialect = FindDialect(target.type);
  const bool source_needs_schema = source_dialect && source_dialect->traits.schema_required;
  const bool target_needs_schema = target_dialect && target_dialect->traits.schema_required;

  check.Check(!source.name.empty(), "source-name", "must be provided");
  check.Check(!source.type.empty(), "source-type", "must be provided");
  check.Check(!source.connection_string.empty(), "source-connection-string", "must be provided");
  check.Check(source_dialect != nullptr, "source-type", fmt::format("must be one of {}", DialectTypeList()));
  check.Check(!target.name.empty(), "target-name", "must be provided");
  check.Check(!target.type.empty(), "target-type", "must be provided");
  check.Check(!target.connection_string.empty(), "target-connection-string", "must be provided");
  check.Check(target_dialect != nullptr, "target-type", fmt::format("must be one of {}", DialectTypeList()));
  // Ahead of the target's tool and login rules: installing a loader would not make the type work.
  const std::string_view null_problem = NullMarkerProblem(transfer.null, target_dialect);
  check.Check(null_problem.empty(), "null", std::string(null_problem));

  if (!query.empty()) {
    check.Check(source.schema.empty(), "source-schema", "must not be provided if query is provided");
    check.Check(source_table.empty(), "source-table", "must not be provided if query is provided");
  } else {
    check.Check(!(source_needs_schema && source.schema.empty()), "source-schema",
                fmt::format("if query is not provided, must be provided for source type {}", source.type));
    check.Check(!source_table.empty(), "source-table", "must be provided if query is not provided");
  }
  check.Check(!(source.schema.empty() && source_table.empty() && query.empty()), "source-query",
              "must be provided if source-schema and source-table are not provided");
  check.Check(!((!source.schema.empty() || !source_table.empty()) && !query.empty()), "source-query",
              "must not be provided if source-schema or source-table are provided");

  check.Check(!transfer.target_info.table.empty(), "target-table", "must be provided");
  check.Check(!(target_needs_schema && target.schema.empty()), "target-schema",
              fmt::format("must be provided for target type {}", target.type));

  check.Check(!transfer.tmp_dir.empty(), "tmp-dir", "was not set - this is a bug");
  check.Check(!transfer.pipe_file_dir.empty(), "pipe-file-dir", "was not set - this is a bug");
  check.Check(!transfer.final_csv_dir.empty(), "final-csv-dir", "was not set - this is a bug");

  if (source_dialect) CheckDialectRules(check, source, source_dialect->check_source);
  check.Check(source.snapshot.empty() || !source_dialect || source_dialect->traits.exports_snapshots,
              "source-snapshot", fmt::format("must not be provided for source type {}, which exports no snapshot",
                                             source.type));
  if (target_dialect) {
    CheckTargetLoader(check, *target_dialect, transfer.target_info, tools);
    CheckDialectRules(check, target, target_dialect->check_target);
    if (target_dialect->check_loads) {
      DefinitionProblems problems;
      target_dialect->check_loads({.table = transfer.target_info.table,
                                   .delimiter = transfer.delimiter,
                                   .newline = transfer.newline},
                                  problems);
      for (DefinitionProblem& problem : problems) check.Refuse(problem.key, std::move(problem.message));
    }
  }

  CheckPartitioning(check, transfer);

  if (transfer.merge_info) {
    if (transfer.merge_info->source_alias.empty()) transfer.merge_info->source_alias = "s";
    if (transfer.merge_info->target_alias.empty()) transfer.merge_info->target_alias = "t";
    check.Check(!transfer.target_info.drop_table_if_exists, "target-drop-table-if-exists",
                "must not be provided if merge-info is provided");
  }
  if (transfer.schedule_info) {
    check.Check(!transfer.schedule_info->cron_expression.empty(), "cron-expression",
                "must be provided if schedule-info is provided");
  }
  return errors;
}

std::string FormatValidationErrors(const ValidationErrors& errors) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [key, message] : errors) {
    if (!first) text += ' ';
    first = false;
    text += key;
    text += ':';
    text += message;
  }
  text += ']';
  return text;
}

}  // namespace ravlen
