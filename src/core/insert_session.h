// How the files of an insert reach the target table, from the first to the last.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "model/column.h"
#include "model/files.h"
#include "model/transfer_job.h"

namespace ravlen {

// How the files of an insert reach the target table, from the first file to the last. A target
// whose client library loads keeps one connection throughout, so that the files go in through one
// session rather than one loader start each, and, unless the transfer commits per file, in one
// transaction: a failed or cancelled transfer then leaves the target as it was. Ended without
// Commit (failure, cancellation), a session rolls back whatever it loaded uncommitted.
class InsertSession {
 public:
  virtual ~InsertSession() = default;

  // Appends the rows of one final CSV file and answers how many rows the loader reported taking
  // (COPY's count, the load's affected rows, ...), which the loader loop holds against the rows the
  // file holds; used from one thread, in file order. `columns` are the transfer's columns in the
  // file's field order; schema and table are unescaped.
  virtual Result<int64_t> Insert(const FinalCsvInfo& csv, std::span<const ColumnInfo> columns, std::string_view schema,
                                 std::string_view table) = 0;
  // After the last file: makes every inserted row durable at once.
  virtual Status Commit() = 0;
  // Whether each file's rows are durable once Insert answered, whatever the transfer asked.
  virtual bool CommitsEachFile() const { return false; }
};

// The session of a target whose loader takes one file at a time and commits it on its own.
class FileByFileInsert final : public InsertSession {
 public:
  using InsertFile = std::function<Result<int64_t>(const FinalCsvInfo& csv, std::span<const ColumnInfo> columns,
                                                   std::string_view schema, std::string_view table)>;
  explicit FileByFileInsert(InsertFile insert_file) : insert_file_(std::move(insert_file)) {}
  // Each file through `dialect.RunInsertCmd`, the dialect's one-file load.
  template <typename Dialect>
  static std::unique_ptr<InsertSession> Of(const Dialect& dialect, const TransferJob& transfer) {
    return std::make_unique<FileByFileInsert>([&dialect, &transfer](const FinalCsvInfo& csv,
                                                                    std::span<const ColumnInfo> columns,
                                                                    std::string_view schema, std::string_view table) {
      return dialect.RunInsertCmd(csv, transfer, columns, schema, table);
    });
  }

  Result<int64_t> Insert(const FinalCsvInfo& csv, std::span<const ColumnInfo> columns, std::string_view schema,
                         std::string_view table) override {
    return insert_file_(csv, columns, schema, table);
  }
  Status Commit() override { return {}; }
  bool CommitsEachFile() const override { return true; }

 private:
  InsertFile insert_file_;
};

}  // namespace ravlen
