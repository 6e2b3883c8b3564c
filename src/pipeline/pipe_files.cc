#include "pipeline/pipe_files.h"

#include <filesystem>
#include <vector>

#include "common/log.h"
#include "common/scope_exit.h"
#include "model/csv.h"

namespace ravlen {

std::string PipeFileName(int64_t number) { return fmt::format("{:032b}.pipe", number); }

namespace {

std::string PathIn(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

// The writer task of one transfer. Rows are formatted into one reused buffer and copied once more
// into the file's buffer, so a row costs no allocation once the buffers have grown.
class PipeFileWriter {
 public:
  PipeFileWriter(std::span<const ColumnInfo> columns, RowSet& rows, const System& source,
                 const TransferJob& transfer, PipeFileQueue queue)
      : columns_(columns.begin(), columns.end()),
        rows_(rows),
        source_(source),
        transfer_(transfer),
        queue_(std::move(queue)) {}

  void Run() {
    ScopeExit close_queue([this] { queue_->Close(); });
    // Rows read before a failure still count: the transfer shows how far it got.
    ScopeExit report_progress([this] { ReportProgress(); });
    RunReportingUnexpected(transfer_, [this] { Write(); });
  }

 private:
  void Write() {
    // Looked up once per column, so that the row loop indexes a flat array.
    const PipeFileFormatters formatters = source_.GetPipeFileFormatters();
    for (const ColumnInfo& column : columns_) {
      column_formatters_.push_back(formatters[column.pipe_type]);
    }

    if (auto opened = OpenFiles(); !opened) {
      Report(opened.error().Wrap("error creating temp file").message());
      return;
    }

    values_.resize(columns_.size());
    int64_t counted_bytes = 0;
    bool rows_pending = false;
    while (rows_.Next()) {
      if (auto scanned = rows_.Scan(values_); !scanned) {
        Report(scanned.error().Wrap("error scanning row").message());
        return;
      }
      if (auto formatted = FormatRow(counted_bytes); !formatted) {
        ReportFormatFailure(formatted.error().message());
        return;
      }
      if (auto written = WriteRow(); !written) {
        ReportWrapped("error writing pipe file", written.error().message());
        return;
      }
      if (++unreported_rows_ == kRowsPerProgressReport) {
        ReportProgress();
        // A source that streams slowly could otherwise read on for minutes after a cancel, until the
        // file is full.
        if (transfer_.cancellation.stop_requested()) return;
      }
      if (counted_bytes <= transfer_.pipe_file_rotation_bytes) {
        rows_pending = true;
        continue;
      }
      rows_pending = false;
      if (!CloseAndHandOver()) return;
      ++file_number_;
      if (auto opened = OpenFiles(); !opened) {
        ReportWrapped("error writing pipe file", opened.error().Wrap("error creating temp file").message());
        return;
      }
      counted_bytes = 0;
    }

    if (auto iterated = rows_.Err(); !iterated) {
      Report(iterated.error().Wrap("error iterating rows").message());
      return;
    }
    if (rows_pending && !CloseAndHandOver()) return;
    LogInfo("transfer {} finished writing pipe files", transfer_.id);
  }

  void Report(std::string message) { ReportStageFailure(transfer_, std::move(message)); }

  // A failure inside a row or file step is logged by that step and again, wrapped, by the writer;
  // only the wrapped text is recorded, so that the loader cannot see the inner one in between.
  void ReportWrapped(std::string_view outer, const std::string& inner) {
    LogError("{}", inner);
    Report(fmt::format("{} :: {}", outer, inner));
  }

  void ReportFormatFailure(std::string_view cause) {
    ReportWrapped("error formatting pipe file", fmt::format("error formatting pipe file :: {}", cause));
  }

  Status OpenFiles() {
    ReportProgress();
    auto pipe_file = CsvFileWriter::Create(PathIn(transfer_.pipe_file_dir, PipeFileName(file_number_)));
    if (!pipe_file) return Fail(pipe_file.error());
    pipe_file_ = std::move(*pipe_file);
    reported_bytes_ = 0;
    return {};
  }

  // The counters move every few hundred rows rather than every row, so that the row loop stays
  // nearly free of shared writes while a slow source still shows its progress.
  void ReportProgress() {
    const int64_t bytes = pipe_file_.bytes_written();
    if (unreported_rows_ == 0 && bytes == reported_bytes_) return;
    transfer_.progress->AddRowsRead(unreported_rows_, bytes - reported_bytes_);
    unreported_rows_ = 0;
    reported_bytes_ = bytes;
  }

  Status FormatRow(int64_t& counted_bytes) {
    row_text_.clear();
    field_ends_.clear();
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (values_[i].IsNull()) {
        row_text_ += transfer_.null;
      } else if (auto formatted = column_formatters_[i](values_[i], row_text_); !formatted) {
        return WrapError(std::move(formatted).error(), fmt::format("column {}", columns_[i].name));
      }
      field_ends_.push_back(row_text_.size());
    }
    counted_bytes += static_cast<int64_t>(row_text_.size());
    return {};
  }

  std::string_view Field(size_t index) const {
    const size_t begin = index == 0 ? 0 : field_ends_[index - 1];
    return std::string_view(row_text_).substr(begin, field_ends_[index] - begin);
  }

  // A null is the marker unquoted; a value whose text is the marker is quoted, so that the two stay
  // apart through the files and the loaders.
  void AppendValueField(CsvFileWriter& file, size_t index) {
    const std::string_view field = Field(index);
    file.AppendField(field, !values_[index].IsNull() && field == transfer_.null);
  }

  Status WriteRow() {
    for (size_t i = 0; i < columns_.size(); ++i) AppendValueField(pipe_file_, i);
    if (auto ended = pipe_file_.EndRecord(); !ended) return WrapError(ended.error(), "error writing csv row");
    return {};
  }

  // Closes the current files and hands them on; false when the task must end.
  bool CloseAndHandOver() {
    if (auto closed = pipe_file_.FlushAndClose(); !closed) {
      ReportWrapped("error writing pipe file", closed.error().Wrap("error closing pipe file").message());
      return false;
    }
    // Counted before the hand-over, so that no stage after this one counts rows this one has not.
    ReportProgress();
    transfer_.progress->AddPipeFile();
    if (transfer_.cancellation.stop_requested()) return false;
    return queue_->Send(PipeFileInfo{pipe_file_.path()}, transfer_.cancellation);
  }

  std::vector<ColumnInfo> columns_;
  RowSet& rows_;
  const System& source_;
  TransferJob transfer_;
  PipeFileQueue queue_;

  static constexpr int64_t kRowsPerProgressReport = 256;

  std::vector<PipeFileFormatter> column_formatters_;
  int64_t file_number_ = 0;
  CsvFileWriter pipe_file_;
  int64_t unreported_rows_ = 0;
  int64_t reported_bytes_ = 0;  // of the open pipe file
  std::vector<Value> values_;
  std::string row_text_;
  std::vector<size_t> field_ends_;
};

}  // namespace

PipeFileQueue CreatePipeFiles(std::span<const ColumnInfo> columns, RowSet& rows, const System& source,
                              const TransferJob& transfer, StageTasks& tasks) {
  PipeFileQueue queue = HandOverQueue<PipeFileInfo>::Make();
  auto writer = std::make_shared<PipeFileWriter>(columns, rows, source, transfer, queue);
  tasks.Start([writer] { writer->Run(); });
  return queue;
}

}  // namespace ravlen
