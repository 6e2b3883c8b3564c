// The transfer records: what a client defines (Input) and the working record of one accepted
// transfer (Transfer), with the status values and the marker defaults.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"
#include "model/transfer_job.h"

namespace ravlen {

// One share of a large source, read by one of `count` ordinary transfers that together copy it.
struct SourcePartitioning {
  std::string column;  // the column the rows are split by
  int count = 0;       // 0: the source is read whole
  int index = -1;      // the share this transfer reads (0-based); -1: this process runs every share
  std::string bounds;  // "lo,hi": fixed range bounds every share agrees on; empty: read min and max
  bool by_hash = false;  // split by the database's hash of the column rather than by ranges

  bool Partitioned() const { return count > 0; }
  friend bool operator==(const SourcePartitioning&, const SourcePartitioning&) = default;
};

struct SourceInfo {
  ConnectionInfo connection_info;
  bool quote_identifier = false;
  std::string query;  // a query whose result is transferred, exclusive with table
  std::string table;  // a table transferred whole
  SourcePartitioning partition;

  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

struct TargetInfo {
  ConnectionInfo connection_info;
  bool quote_identifier = false;
  std::string table;
  bool create_schema_if_not_exists = false;
  bool drop_table_if_exists = false;
  bool create_table_if_not_exists = false;
  bool truncate_table_if_error_occurred = false;
  std::string columns_current_date_time_on_insert;
  // An insert load commits each file on its own rather than all of them at its end.
  bool commit_per_file = false;
  // Loads through the target's loader program (psql for PostgreSQL) rather than its client library.
  bool use_loader_program = false;

  friend bool operator==(const TargetInfo&, const TargetInfo&) = default;
};

// Validated, stored and returned; nothing acts on it.
struct ScheduleInfo {
  std::string name;
  std::optional<TimeWithOffset> start_time;
  std::string cron_expression;

  friend bool operator==(const ScheduleInfo&, const ScheduleInfo&) = default;
};

// What a client defines.
struct Input {
  std::string name;
  bool keep_files = false;
  bool keep_temp_tables = false;
  std::string delimiter;
  std::string newline;
  std::string null;
  SourceInfo source_info;
  TargetInfo target_info;
  std::shared_ptr<ScheduleInfo> schedule_info;  // absent: no schedule
  std::shared_ptr<MergeInfo> merge_info;        // absent: insert mode
};

// The working record of one accepted transfer. It travels by value; only the cancellation pair,
// the ChannelInfo, the MergeInfo and the ScheduleInfo are shared between copies.
struct Transfer {
  std::string id;
  std::string name;
  TimeWithOffset created_at;
  std::string status;
  std::string error;
  std::stop_source cancel;  // signals `context`
  std::stop_token context;  // observed by the stages and bound to the loader processes
  std::shared_ptr<ChannelInfo> ch_info;
  std::shared_ptr<TransferProgress> progress;  // how far the run has got
  bool keep_files = false;
  bool keep_temp_tables = false;
  std::string delimiter;
  std::string newline;
  std::string null;
  std::string final_csv_dir;
  std::string pipe_file_dir;
  std::string tmp_dir;
  SourceInfo source_info;
  TargetInfo target_info;
  std::shared_ptr<ScheduleInfo> schedule_info;
  std::shared_ptr<MergeInfo> merge_info;
};

namespace status {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kComplete = "complete";
}  // namespace status

// In this order, the order the list endpoint's filter names them.
inline constexpr std::array<std::string_view, 5> kStatuses = {status::kQueued, status::kRunning, status::kCancelled,
                                                              status::kError, status::kComplete};

inline constexpr std::string_view kDefaultDelimiter = "{dlm}";
inline constexpr std::string_view kDefaultNewline = "{nwln}";
inline constexpr std::string_view kDefaultNull = "{nll}";

// The folders of one transfer, made before it is validated.
struct TransferDirs {
  std::string tmp_dir;
  std::string pipe_file_dir;
  std::string final_csv_dir;
};

// A new queued Transfer with the marker defaults applied, a fresh cancellation pair and
// ChannelInfo, sharing the Input's MergeInfo and ScheduleInfo records.
Transfer BuildTransfer(std::string id, const Input& input, const TransferDirs& dirs);

// A copy safe to show a client: connection strings, user names, passwords and parameters of both
// connections read "***".
Transfer Masked(const Transfer& transfer);

}  // namespace ravlen
