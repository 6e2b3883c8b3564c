// The program's options and the Input of a command-line transfer built from them.
#pragma once

#include <string>

#include "main/flag_set.h"
#include "transfers/model.h"

namespace ravlen {

struct ConnectionOptions {
  std::string connection_string, type, name, hostname, instance, database, schema, username, password, parameters,
      compatibility_level;
  int port = 0;
  // Files holding the connection string or the password, so that neither stands in the argument list.
  std::string connection_string_file, password_file;
  std::string snapshot;  // the source only
};

struct CommandLineOptions {
  bool version = false;
  int port = 9000;
  std::string listen_address;  // empty: every interface
  std::string api_token_file;
  std::string state_dir;  // empty: the API keeps its transfers in memory only
  int keep_transfers_days = 30;
  bool keep_files = false;
  std::string name;
  std::string delimiter;
  std::string newline;
  std::string null;
  bool cli_transfer = false;
  bool dry_run = false;

  ConnectionOptions source;
  ConnectionOptions target;
  std::string source_query;
  std::string source_table;
  bool source_quote_identifier = false;
  std::string source_partition_column;
  int source_partitions = 0;
  int source_partition_index = -1;
  std::string source_partition_bounds;
  bool source_partition_hash = false;
  bool prepare_only = false;
  bool verify_only = false;
  bool hold_snapshot = false;
  int parallel = 0;  // 0: every partition at once
  std::string target_table;
  bool target_quote_identifier = false;
  std::string target_columns_current_date_time_on_insert;
  bool target_create_schema_if_not_exists = false;
  bool target_drop_table_if_exists = false;
  bool target_create_table_if_not_exists = false;
  bool target_truncate_error_occurred = false;
  bool target_commit_per_file = false;
  bool target_use_loader_program = false;

  bool merge_update = false;
  bool merge_delete = false;
  std::string merge_delete_when_not_matched;
  std::string merge_source_alias;
  std::string merge_target_alias;
  std::string merge_update_when_matched;
  std::string merge_columns_excluded_on_update;

  std::string schedule_name;
  std::string schedule_cron_expression;
  std::string schedule_start_time;
};

// $XDG_STATE_HOME/ravlen, else $HOME/.local/state/ravlen; empty when neither is set.
std::string DefaultStateDir();

// Registers every option on `flags`, writing into `options`. `default_name` is the default of -name.
void DefineOptions(FlagSet& flags, CommandLineOptions& options, const std::string& default_name);

// The first option given both as itself and as its file twin ("-source-connection-string and
// -source-connection-string-file"), as a usage error; empty when there is none.
std::string ConflictingSecretOptions(const CommandLineOptions& options);

// Fills each connection string and password given as a file from that file.
Status ReadSecretFiles(CommandLineOptions& options);

// The command-line transfer's definition: a MergeInfo only with -merge-info-update, a ScheduleInfo only
// with a non-empty -schedule-info-name (its start time only when given as YYYY-MM-DDTHHMMSS, UTC).
Input BuildCliInput(const CommandLineOptions& options);

}  // namespace ravlen
