#include "main/command_line.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/secret_file.h"
#include "common/time_text.h"

namespace ravlen {
namespace {

void DefineConnectionOptions(FlagSet& flags, ConnectionOptions& connection, const std::string& side) {
  const auto option = [&](std::string_view suffix) { return side + "-" + std::string(suffix); };
  flags.String(option("connection-string"), &connection.connection_string, "", side + " connection string");
  flags.String(option("connection-string-file"), &connection.connection_string_file, "",
               "file holding the " + side + " connection string (its last line break is dropped)");
  flags.String(option("type"), &connection.type, "", side + " type");
  flags.String(option("name"), &connection.name, "", side + " name");
  flags.String(option("hostname"), &connection.hostname, "", side + " hostname");
  flags.String(option("instance"), &connection.instance, "", side + " instance");
  flags.Int(option("port"), &connection.port, 0, side + " port");
  flags.String(option("database"), &connection.database, "", side + " database");
  flags.String(option("schema"), &connection.schema, "", side + " schema");
  flags.String(option("username"), &connection.username, "", side + " username");
  flags.String(option("password"), &connection.password, "", side + " password");
  flags.String(option("password-file"), &connection.password_file, "",
               "file holding the " + side + " password (its last line break is dropped)");
  flags.String(option("parameters"), &connection.parameters, "", side + " connection parameters");
  flags.String(option("compatibility-level"), &connection.compatibility_level, "",
               side + " compatibility level (80-90-100)");
}

ConnectionInfo ToConnectionInfo(const ConnectionOptions& options) {
  return ConnectionInfo{
      .name = options.name,
      .type = options.type,
      .connection_string = options.connection_string,
      .hostname = options.hostname,
      .instance_name = options.instance,
      .port = options.port,
      .database = options.database,
      .schema = options.schema,
      .username = options.username,
      .password = options.password,
      .parameters = options.parameters,
      .compatibility_level = options.compatibility_level,
      .snapshot = options.snapshot,
  };
}

// Each secret option with its file twin; const or not as `options` is.
template <typename Options>
auto SecretOptions(Options& options) {
  using Text = std::remove_reference_t<decltype((options.source.password))>;
  struct SecretOption {
    Text* value;
    Text* file;
    std::string_view name;
  };
  return std::array<SecretOption, 4>{{
      {&options.source.connection_string, &options.source.connection_string_file, "source-connection-string"},
      {&options.source.password, &options.source.password_file, "source-password"},
      {&options.target.connection_string, &options.target.connection_string_file, "target-connection-string"},
      {&options.target.password, &options.target.password_file, "target-password"},
  }};
}

}  // namespace

std::string ConflictingSecretOptions(const CommandLineOptions& options) {
  for (const auto& secret : SecretOptions(options)) {
    if (!secret.value->empty() && !secret.file->empty()) {
      return fmt::format("use -{0} or -{0}-file, not both", secret.name);
    }
  }
  return {};
}

Status ReadSecretFiles(CommandLineOptions& options) {
  for (const auto& secret : SecretOptions(options)) {
    if (secret.file->empty()) continue;
    auto text = ReadSecretFile(*secret.file, SecretFileAccess::kWarnIfShared);
    if (!text) return WrapError(std::move(text).error(), fmt::format("error reading -{}-file", secret.name));
    *secret.value = std::move(*text);
  }
  return {};
}

std::string DefaultStateDir() {
  // The XDG base-directory rule for state that should outlive a restart but is not worth a backup.
  if (const char* state_home = std::getenv("XDG_STATE_HOME"); state_home != nullptr && state_home[0] == '/') {
    return std::string(state_home) + "/ravlen";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::string(home) + "/.local/state/ravlen";
  }
  return {};
}

void DefineOptions(FlagSet& flags, CommandLineOptions& options, const std::string& default_name) {
  flags.Bool("version", &options.version, false, "display version and exit");
  flags.Int("port", &options.port, 9000, "api server port");
  flags.String("listen-address", &options.listen_address, "",
               "address the api server listens at, such as 127.0.0.1 (default every interface)");
  flags.String("api-token-file", &options.api_token_file, "",
               "file only its owner can read holding the token every api call but /healthcheck and the web page "
               "at / must bring as \"Authorization: Bearer <token>\"");
  flags.String("state-dir", &options.state_dir, DefaultStateDir(),
               "folder where the api server keeps its transfers between runs; empty: in memory only");
  flags.Int("keep-transfers-days", &options.keep_transfers_days, 30,
            "days the api server keeps the records of ended transfers in its state folder; 0: until cleared");
  flags.Bool("keep-files", &options.keep_files, false, "keep files after cli transfer");
  flags.String("name", &options.name, default_name, "unique name");
  flags.String("delimiter", &options.delimiter, std::string(kDefaultDelimiter), "delimiter");
  flags.String("newline", &options.newline, std::string(kDefaultNewline), "newline");
  flags.String("null", &options.null, std::string(kDefaultNull), "null");
  flags.Bool("cli-transfer", &options.cli_transfer, false, "perform a cli transfer");
  flags.Bool("dry-run", &options.dry_run, false,
             "print what the cli transfer would do (pipe types, target statements, loader) and the checks that would "
             "stop it, then exit 0 if it could run, 1 if not; moves no data and changes nothing in the target");

  DefineConnectionOptions(flags, options.source, "source");
  DefineConnectionOptions(flags, options.target, "target");

  flags.String("source-query", &options.source_query, "", "source query");
  flags.String("source-table", &options.source_table, "", "source table");
  flags.Bool("source-quote-identifier", &options.source_quote_identifier, false, "source quote identifier");
  flags.String("source-partition-column", &options.source_partition_column, "",
               "column a large source is split by into -source-partitions shares");
  flags.Int("source-partitions", &options.source_partitions, 0,
            "number of shares the source is copied in, each an ordinary transfer (0: the source whole)");
  flags.Int("source-partition-index", &options.source_partition_index, -1,
            "the one share (0-based) this run copies; without it the cli transfer runs every share");
  flags.String("source-partition-bounds", &options.source_partition_bounds, "",
               "lo,hi: fixed range bounds of the partition column every share agrees on (default: its min and max)");
  flags.Bool("source-partition-hash", &options.source_partition_hash, false,
             "split the source by the database's hash of the partition column rather than by ranges");
  flags.Bool("prepare-only", &options.prepare_only, false,
             "only the target steps every share relies on (create schema, drop, create table), then exit");
  flags.Bool("verify-only", &options.verify_only, false,
             "compare the source's row count with the target table's, then exit 0 if they agree, 1 if not");
  flags.String("source-snapshot", &options.source.snapshot, "",
               "read the source on this exported snapshot (postgresql; see -hold-snapshot), so that every partition "
               "reads one state of it");
  flags.Bool("hold-snapshot", &options.hold_snapshot, false,
             "export a snapshot of the source (postgresql), print its id and hold it until stopped (Ctrl-C)");
  flags.Int("parallel", &options.parallel, 0,
            "shares a partitioned cli transfer runs at a time (0: every share at once)");
  flags.String("target-table", &options.target_table, "", "target table");
  flags.Bool("target-quote-identifier", &options.target_quote_identifier, false, "target quote identifier");
  flags.String("target-set-table-columns-current-datetime-on-insert",
               &options.target_columns_current_date_time_on_insert, "",
               "set current datetime on insert target table columns name");
  flags.Bool("target-create-schema-if-not-exists", &options.target_create_schema_if_not_exists, false,
             "create target schema if not exists");
  flags.Bool("target-drop-table-if-exists", &options.target_drop_table_if_exists, false, "drop target table if exists");
  flags.Bool("target-create-table-if-not-exists", &options.target_create_table_if_not_exists, false,
             "create target table if not exists");
  flags.Bool("target-truncate-error-occurred", &options.target_truncate_error_occurred, false,
             "target table truncate when error occurred");
  flags.Bool("target-commit-per-file", &options.target_commit_per_file, false,
             "commit each loaded file on its own instead of the whole insert load at its end");
  flags.Bool("target-use-loader-program", &options.target_use_loader_program, false,
             "load through the target's loader program (psql for postgresql) instead of its client library");

  flags.Bool("merge-info-update", &options.merge_update, false, "merge update");
  flags.Bool("merge-info-delete", &options.merge_delete, false, "merge if not matched by source delete");
  flags.String("merge-info-delete-when-not-matched", &options.merge_delete_when_not_matched, "",
               "merge if not matched by source delete filter");
  flags.String("merge-info-source-alias", &options.merge_source_alias, "s", "merge source alias");
  flags.String("merge-info-target-alias", &options.merge_target_alias, "t", "merge target alias");
  flags.String("merge-info-update-when-matched", &options.merge_update_when_matched, "",
               "merge if matched by source update filter");
  flags.String("merge-info-columns-excluded-on-update", &options.merge_columns_excluded_on_update, "",
               "merge if matched columns excluded on update");

  flags.String("schedule-info-name", &options.schedule_name, "", "schedule info name");
  flags.String("schedule-info-cron-expression", &options.schedule_cron_expression, "", "schedule info cron expression");
  flags.String("schedule-info-start-time", &options.schedule_start_time, "", "schedule start time");
}

Input BuildCliInput(const CommandLineOptions& options) {
  Input input;
  input.name = options.name;
  input.keep_files = options.keep_files;
  input.delimiter = options.delimiter;
  input.newline = options.newline;
  input.null = options.null;
  input.source_info = SourceInfo{
      .connection_info = ToConnectionInfo(options.source),
      .quote_identifier = options.source_quote_identifier,
      .query = options.source_query,
      .table = options.source_table,
      .partition = {.column = options.source_partition_column,
                    .count = options.source_partitions,
                    .index = options.source_partition_index,
                    .bounds = options.source_partition_bounds,
                    .by_hash = options.source_partition_hash},
  };
  input.target_info = TargetInfo{
      .connection_info = ToConnectionInfo(options.target),
      .quote_identifier = options.target_quote_identifier,
      .table = options.target_table,
      .create_schema_if_not_exists = options.target_create_schema_if_not_exists,
      .drop_table_if_exists = options.target_drop_table_if_exists,
      .create_table_if_not_exists = options.target_create_table_if_not_exists,
      .truncate_table_if_error_occurred = options.target_truncate_error_occurred,
      .columns_current_date_time_on_insert = options.target_columns_current_date_time_on_insert,
      .commit_per_file = options.target_commit_per_file,
      .use_loader_program = options.target_use_loader_program,
  };
  if (options.merge_update) {
    input.merge_info = std::make_shared<MergeInfo>(MergeInfo{
        .columns_excluded_on_update = options.merge_columns_excluded_on_update,
        .source_alias = options.merge_source_alias,
        .target_alias = options.merge_target_alias,
        .update = true,
        .update_when_matched = options.merge_update_when_matched,
        .delete_ = options.merge_delete,
        .delete_when_not_matched = options.merge_delete_when_not_matched,
    });
  }
  if (!options.schedule_name.empty()) {
    auto schedule = std::make_shared<ScheduleInfo>();
    schedule->name = options.schedule_name;
    schedule->cron_expression = options.schedule_cron_expression;
    if (!options.schedule_start_time.empty()) {
      // A start time in any other form is left out without a message.
      if (auto start = ParseCompactUtc(options.schedule_start_time)) schedule->start_time = *start;
    }
    input.schedule_info = std::move(schedule);
  }
  return input;
}

}  // namespace ravlen
