// The last pipeline stage: loads each final CSV file into the target, in insert or merge mode.
#pragma once

#include <span>
#include <string_view>

#include "core/column.h"
#include "core/pipeline.h"
#include "core/system.h"

namespace ravlen {

// Convert and load every pipe file of the queue into the transfer's target table, on the caller's
// thread; they return when everything is loaded or at the first failure.
Status InsertPipeFiles(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns, const System& target,
                       std::string_view text, const Transfer& transfer, PipelineEnv& env);
Status MergePipeFiles(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns, const System& target,
                      std::string_view text, const Transfer& transfer, PipelineEnv& env);

// The loader loops over final CSV files.
Status InsertFinalCsvs(const FinalCsvQueue& final_csvs, const System& target, std::span<const ColumnInfo> columns,
                       std::string_view schema, std::string_view table, const Transfer& transfer);
Status MergeFinalCsvs(const FinalCsvQueue& final_csvs, const System& target, std::span<const ColumnInfo> columns,
                      std::string_view schema, std::string_view table, const Transfer& transfer);

}  // namespace ravlen
