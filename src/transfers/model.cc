/*
 * Builds the working record of a transfer from a client's Input, and makes the copy whose
 * credentials are hidden. The marker defaults are settled here once, so code that reads the record
 * finds them filled in.
 */
#include "transfers/model.h"

#include "dialects/dialects.h"

namespace ravlen {

Transfer BuildTransfer(std::string id, const Input& input, const TransferDirs& dirs) {
  Transfer transfer;
  transfer.id = std::move(id);
  transfer.name = input.name;
  transfer.created_at = LocalNow();
  transfer.status = std::string(status::kQueued);
  // Copies of the record share one stop state, so a stop requested through one copy shows in the
  // token of every other.
  transfer.context = transfer.cancel.get_token();
  transfer.ch_info = std::make_shared<ChannelInfo>();
  transfer.progress = std::make_shared<TransferProgress>();
  transfer.keep_files = input.keep_files;
  transfer.keep_temp_tables = input.keep_temp_tables;
  transfer.delimiter = input.delimiter.empty() ? std::string(kDefaultDelimiter) : input.delimiter;
  transfer.newline = input.newline.empty() ? std::string(kDefaultNewline) : input.newline;
  if (!input.null.empty()) {
    transfer.null = input.null;
  } else {
    // Some loaders read only their own word as a null.
    const DialectDescriptor* target = FindDialect(input.target_info.connection_info.type);
    // A type FindDialect does not know, or a dialect without a null word of its own, gets
    // kDefaultNull.
    transfer.null = std::string(target && !target->default_null.empty() ? target->default_null : kDefaultNull);
  }
  transfer.final_csv_dir = dirs.final_csv_dir;
  transfer.pipe_file_dir = dirs.pipe_file_dir;
  transfer.tmp_dir = dirs.tmp_dir;
  transfer.source_info = input.source_info;
  transfer.target_info = input.target_info;
  transfer.schedule_info = input.schedule_info;
  transfer.merge_info = input.merge_info;
  return transfer;
}

Transfer Masked(const Transfer& transfer) {
  static constexpr std::string_view kMask = "***";
  Transfer masked = transfer;
  // These strings are held by value, so the original keeps its own; empty ones read "***" too.
  for (ConnectionInfo* connection : {&masked.source_info.connection_info, &masked.target_info.connection_info}) {
    connection->connection_string = kMask;
    connection->username = kMask;
    connection->password = kMask;
    connection->parameters = kMask;
  }
  return masked;
}

}  // namespace ravlen
