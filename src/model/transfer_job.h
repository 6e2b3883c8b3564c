// What the pipeline stages and the dialects know of one transfer: a view the transfer run builds
// from its own record, so that the database-neutral core and the dialects never see how a transfer
// is defined, stored or shown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "model/progress.h"

namespace ravlen {

// How to reach one database; used for the source and for the target.
struct ConnectionInfo {
  std::string name;               // display name; names the connection in logs and errors
  std::string type;               // system type, selects the dialect
  std::string connection_string;  // handed unchanged to the database client
  std::string hostname;           // for loaders that log in themselves (SQL Server, Oracle)
  std::string instance_name;
  int port = 0;
  std::string database;
  std::string schema;
  std::string username;
  std::string password;
  std::string parameters;
  std::string compatibility_level;
  // A source read on a snapshot another session exported (PostgreSQL), so that the partitions of
  // one copy read one state of it.
  std::string snapshot;

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// Present only in merge (upsert) mode.
struct MergeInfo {
  std::string columns_excluded_on_update;
  std::string source_alias;
  std::string target_alias;
  bool update = false;
  std::string update_when_matched;
  bool delete_ = false;  // delete target rows the source does not match
  std::string delete_when_not_matched;

  friend bool operator==(const MergeInfo&, const MergeInfo&) = default;
};

// Shared by every copy of one transfer: the merge stage drops the work tables that the target
// dialect created while merging, and the loader reads the failure a background stage recorded, so
// that a transfer whose stage failed ends with that failure rather than as complete.
class ChannelInfo {
 public:
  // A work table that exists in the target, with the statement that drops it (none: nobody drops it).
  void AddTempTableName(std::string name, std::string drop_statement = {}) {
    std::lock_guard lock(mutex_);
    temp_table_names_.push_back(std::move(name));
    temp_table_drops_.push_back(std::move(drop_statement));
  }
  std::vector<std::string> TempTableNames() const {
    std::lock_guard lock(mutex_);
    return temp_table_names_;
  }
  std::vector<std::string> TempTableDrops() const {
    std::lock_guard lock(mutex_);
    return temp_table_drops_;
  }
  // Forgets a work table that was dropped before the end of the transfer.
  void RemoveTempTableName(std::string_view name) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < temp_table_names_.size(); ++i) {
      if (temp_table_names_[i] != name) continue;
      temp_table_names_.erase(temp_table_names_.begin() + static_cast<std::ptrdiff_t>(i));
      temp_table_drops_.erase(temp_table_drops_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
  // A merge that deletes the target rows the source lacks may gather the keys it loaded in one
  // table (also recorded as a work table, for its drop); the delete then reads that table alone
  // instead of every work table.
  void SetKeyTable(std::string name) {
    std::lock_guard lock(mutex_);
    key_table_ = std::move(name);
  }
  std::string KeyTable() const {
    std::lock_guard lock(mutex_);
    return key_table_;
  }
  // The tables whose keys the source matched: the key table when there is one, else every work table.
  std::vector<std::string> MatchedKeyTables() const {
    std::lock_guard lock(mutex_);
    if (!key_table_.empty()) return {key_table_};
    return temp_table_names_;
  }

  // Keeps the first failure only: the stages that fail after it fail because of it.
  bool RecordStageError(std::string message) {
    std::lock_guard lock(mutex_);
    if (stage_error_) return false;
    stage_error_ = std::move(message);
    return true;
  }
  std::optional<std::string> StageError() const {
    std::lock_guard lock(mutex_);
    return stage_error_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> temp_table_names_;
  std::vector<std::string> temp_table_drops_;
  std::string key_table_;
  std::optional<std::string> stage_error_;
};

// One transfer as the pipeline and the target dialect see it. Copies share the cancellation, the
// channel and the merge settings.
struct TransferJob {
  std::string id;  // names the transfer in log lines
  std::string delimiter;
  std::string newline;
  std::string null;
  std::string pipe_file_dir;
  std::string final_csv_dir;
  bool keep_files = false;
  bool keep_temp_tables = false;
  // An insert load commits each final file on its own instead of all of them at the end, for loads
  // too large for one transaction; a failure then leaves the files before it loaded.
  bool commit_per_file = false;
  // The target's external loader program loads the files, for a target that otherwise loads through
  // its client library.
  bool use_loader_program = false;
  int64_t pipe_file_rotation_bytes = 10'000'000;

  ConnectionInfo target_connection;  // loaders that log in themselves read it
  std::string target_table;          // unescaped
  std::string columns_current_date_time_on_insert;
  std::shared_ptr<const MergeInfo> merge_info;  // absent: insert mode

  std::stop_token cancellation;  // set when the transfer stops; loader processes are bound to it
  std::shared_ptr<ChannelInfo> channel;
  // Shared with the transfer's record; never null.
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
  // How a background stage's failure becomes the transfer's: called at most once, with the first
  // failure, before the cancellation is signalled. The owner records it and signals the cancellation.
  std::function<void(const std::string& message)> fail_transfer;
};

}  // namespace ravlen
