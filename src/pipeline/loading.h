// The last pipeline stage: loads each final CSV file into the target, in insert or merge mode. This is
// where a transfer enters its target dialect, and only through the contract of core/system.h.
#pragma once

#include <span>
#include <string_view>

#include "model/column.h"
#include "pipeline/pipeline.h"
#include "core/system.h"

namespace ravlen {

// Convert and load every pipe file of the queue into the transfer's target table, on the caller's
// thread; they return when everything is loaded or at the first failure.
Status InsertPipeFiles(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns, const System& target,
                       const TransferJob& transfer, StageTasks& tasks);
Status MergePipeFiles(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns, const System& target,
                      const TransferJob& transfer, StageTasks& tasks);

// Every loader reported taking the rows of its file; the files together must hold every row read,
// or a file went missing between the stages. Checked once every file is loaded, before anything the
// load cannot take back (the commit of an all-or-nothing insert, the delete after a merge), and by
// the run at its end.
Status VerifyAllRowsLoaded(const TransferProgress& progress);

// What loading the transfer's first final file into the existing target table would start, as the
// target's DescribeLoad builds it. For a merge this reads the table's key and matches the source's
// columns against it, so that a merge that cannot work fails before any row is read.
Result<LoadDescription> DescribeFirstLoad(const System& target, const TransferJob& transfer,
                                          std::span<const ColumnInfo> columns);

// The loader loops over final CSV files. An insert goes through the target's insert session when it
// has one (every file on one connection, committed after the last), else file by file.
Status InsertFinalCsvs(const FinalCsvQueue& final_csvs, const System& target, std::span<const ColumnInfo> columns,
                       std::string_view schema, std::string_view table, const TransferJob& transfer);
Status MergeFinalCsvs(const FinalCsvQueue& final_csvs, const System& target, std::span<const ColumnInfo> columns,
                      std::string_view schema, std::string_view table, const TransferJob& transfer);

}  // namespace ravlen
