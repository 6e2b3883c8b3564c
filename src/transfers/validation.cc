#include "transfers/validation.h"

#include <fmt/format.h>

#include "core/csv.h"
#include "core/system.h"

namespace ravlen {
namespace {

class Checker {
 public:
  explicit Checker(ValidationErrors& errors) : errors_(errors) {}

  void Check(bool ok, std::string_view key, std::string message) {
    if (!ok) errors_.try_emplace(std::string(key), std::move(message));
  }

 private:
  ValidationErrors& errors_;
};

std::string SystemTypeList() {
  std::string list = "[";
  for (size_t i = 0; i < kSystemTypes.size(); ++i) {
    if (i > 0) list += ' ';
    list += kSystemTypes[i].type;
  }
  list += ']';
  return list;
}

void CheckSupported(Checker& check, std::string_view type, std::string_view key) {
  check.Check(!IsSystemType(type) || IsSystemTypeSupported(type), key, "not supported by this version");
}

// The null marker goes into the files unquoted, and only unquoted is it a null; a marker the CSV
// writer would quote, or one a loader reads as something else, would arrive as a text. A client's
// empty marker is replaced by the default when the transfer is built, so an empty one here was set
// by hand; it is refused all the same, as a null in a one-column row would be written as "" and read
// back as an empty text.
std::string_view NullMarkerProblem(std::string_view null) {
  if (null.empty()) return "must not be empty";
  if (null.find_first_of(",\"\r\n") != std::string_view::npos) {
    return "must not contain a comma, a double quote, a carriage return or a line feed";
  }
  if (null.find("\\.") != std::string_view::npos) return "must not contain \\., which psql reads as the end of the data";
  constexpr std::string_view kBlanks = " \t\v\f";
  if (CsvFieldNeedsQuotes(null) || kBlanks.find(null.back()) != std::string_view::npos) {
    return "must not start or end with a blank";
  }
  return {};
}

// Login details that the loaders of SQL Server and Oracle need because they connect on their own.
void CheckLoaderLogin(Checker& check, const ConnectionInfo& target, std::string_view type) {
  const std::string message = fmt::format("must be provided for target type {}", type);
  check.Check(!target.hostname.empty(), "target-hostname", message);
  check.Check(!target.username.empty(), "target-username", message);
  check.Check(!target.password.empty(), "target-password", message);
  check.Check(!target.database.empty(), "target-database", message);
}

void CheckTargetType(Checker& check, const ConnectionInfo& target, const ToolAvailability& tools) {
  if (target.type == "postgresql") {
    check.Check(tools.psql, "target-type", "you must install psql to transfer data to postgresql");
  } else if (target.type == "mssql") {
    check.Check(tools.bcp, "target-type", "you must install bcp to transfer data to mssql");
    check.Check(target.port == 0, "target-port",
                "to change the target port for mssql, enter it after a comma in the target-hostname flag like "
                "127.0.0.1,1433");
    CheckLoaderLogin(check, target, "mssql");
  } else if (target.type == "oracle") {
    check.Check(tools.sqlldr, "target-type", "you must install SQL*Loader to transfer data to oracle");
    CheckLoaderLogin(check, target, "oracle");
  }
}

}  // namespace

ValidationErrors Validate(const Transfer& transfer, const ToolAvailability& tools) {
  ValidationErrors errors;
  Checker check(errors);
  const ConnectionInfo& source = transfer.source_info.connection_info;
  const ConnectionInfo& target = transfer.target_info.connection_info;
  const std::string& query = transfer.source_info.query;
  const std::string& source_table = transfer.source_info.table;

  check.Check(!source.name.empty(), "source-name", "must be provided");
  check.Check(!source.type.empty(), "source-type", "must be provided");
  check.Check(!source.connection_string.empty(), "source-connection-string", "must be provided");
  check.Check(IsSystemType(source.type), "source-type", fmt::format("must be one of {}", SystemTypeList()));
  check.Check(!target.name.empty(), "target-name", "must be provided");
  check.Check(!target.type.empty(), "target-type", "must be provided");
  check.Check(!target.connection_string.empty(), "target-connection-string", "must be provided");
  check.Check(IsSystemType(target.type), "target-type", fmt::format("must be one of {}", SystemTypeList()));
  // Ahead of the target's tool and login rules: installing a loader would not make the type work.
  CheckSupported(check, source.type, "source-type");
  CheckSupported(check, target.type, "target-type");
  const std::string_view null_problem = NullMarkerProblem(transfer.null);
  check.Check(null_problem.empty(), "null", std::string(null_problem));

  if (!query.empty()) {
    check.Check(source.schema.empty(), "source-schema", "must not be provided if query is provided");
    check.Check(source_table.empty(), "source-table", "must not be provided if query is provided");
  } else {
    check.Check(!(IsSchemaRequired(source.type) && source.schema.empty()), "source-schema",
                fmt::format("if query is not provided, must be provided for source type {}", source.type));
    check.Check(!source_table.empty(), "source-table", "must be provided if query is not provided");
  }
  check.Check(!(source.schema.empty() && source_table.empty() && query.empty()), "source-query",
              "must be provided if source-schema and source-table are not provided");
  check.Check(!((!source.schema.empty() || !source_table.empty()) && !query.empty()), "source-query",
              "must not be provided if source-schema or source-table are provided");

  check.Check(!transfer.target_info.table.empty(), "target-table", "must be provided");
  check.Check(!(IsSchemaRequired(target.type) && target.schema.empty()), "target-schema",
              fmt::format("must be provided for target type {}", target.type));

  check.Check(!transfer.tmp_dir.empty(), "tmp-dir", "was not set - this is a bug");
  check.Check(!transfer.pipe_file_dir.empty(), "pipe-file-dir", "was not set - this is a bug");
  check.Check(!transfer.final_csv_dir.empty(), "final-csv-dir", "was not set - this is a bug");

  if (source.type == "mysql") {
    check.Check(source.connection_string.find("parseTime=true") != std::string::npos, "source-connection-string",
                "must contain parseTime=true to move timestamp with time zone data from mysql");
    check.Check(source.connection_string.find("loc=") != std::string::npos, "source-connection-string",
                "must contain loc=<URL_ENCODED_IANA_TIME_ZONE> to move timestamp with time zone data from mysql - "
                "example: loc=Europe%2FIstanbul");
  }

  CheckTargetType(check, target, tools);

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
