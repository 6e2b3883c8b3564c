#include "pipeline/final_csvs.h"

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/scope_exit.h"
#include "common/text.h"
#include "model/csv.h"

namespace ravlen {

std::string FinalCsvName(int64_t number, FinalFileNaming naming) {
  return naming == FinalFileNaming::kBinary ? fmt::format("{:032b}.csv", number) : fmt::format("{:032}.csv", number);
}

Result<int64_t> GetFileNum(std::string_view path) {
  std::string_view name = path;
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  name = name.substr(0, name.find('.'));
  const auto invalid = [&](std::string_view why) {
    return Fail(Error(fmt::format("error converting file number to int :: parsing \"{}\": {}", name, why)));
  };
  if (name.empty()) return invalid("invalid syntax");
  int64_t number = 0;
  for (const char digit : name) {
    if (digit != '0' && digit != '1') return invalid("invalid syntax");
    if (number > (std::numeric_limits<int64_t>::max() >> 1)) return invalid("value out of range");
    number = number << 1 | (digit - '0');
  }
  return number;
}

namespace {

// A text that ends fields or rows in an unquoted layout. A loader reads a field up to the first
// place the text appears, so a value must not hold it, and must not end in a start of it that the
// text itself then completes ("a|" before "||" reads as "a" and a field starting with "|").
class Terminator {
 public:
  explicit Terminator(std::string text) : text_(std::move(text)) {
    for (size_t k = 1; k < text_.size(); ++k) {
      if (std::string_view(text_).substr(k) == std::string_view(text_).substr(0, text_.size() - k)) {
        overlaps_.push_back(k);
      }
    }
  }

  const std::string& text() const { return text_; }
  bool IsIn(std::string_view value) const { return !text_.empty() && value.find(text_) != std::string_view::npos; }
  // The end of `value` that this text, written after it, would complete early; empty when none.
  std::string_view RunInto(std::string_view value) const {
    for (const size_t k : overlaps_) {
      if (value.ends_with(std::string_view(text_).substr(0, k))) return value.substr(value.size() - k);
    }
    return {};
  }

 private:
  std::string text_;
  // Each k at which the text overlaps itself: a value ending in the text's first k bytes, then the
  // text, shows the text k bytes early.
  std::vector<size_t> overlaps_;
};

// The converter task of one transfer: one pipe file at a time, field by field through one reused
// buffer, so its memory does not grow with the number or size of the files.
class Converter {
 public:
  Converter(PipeFileQueue pipe_files, FinalCsvQueue final_csvs, std::span<const ColumnInfo> columns,
            const System& target, const TransferJob& transfer, std::unique_ptr<FinalFileEncoder> encoder)
      : pipe_files_(std::move(pipe_files)),
        final_csvs_(std::move(final_csvs)),
        columns_(columns.begin(), columns.end()),
        encoder_(std::move(encoder)),
        format_(target.GetFinalFileFormat(transfer)),
        separator_(format_.layout.field_separator),
        terminator_(format_.layout.row_terminator),
        transfer_(transfer) {
    const FinalCsvFormatters formatters = target.GetFinalCsvFormatters();
    // Looked up once per column, so that the record loop indexes a flat array.
    for (const ColumnInfo& column : columns_) column_formatters_.push_back(formatters[column.pipe_type]);
  }

  void Run() {
    ScopeExit close_output([this] { final_csvs_->Close(); });
    ScopeExit abandon_input([this] { pipe_files_->Abandon(); });
    RunReportingUnexpected(transfer_, [this] { ConvertAll(); });
  }

 private:
  void ConvertAll() {
    while (auto pipe_file = pipe_files_->Receive(transfer_.cancellation)) {
      auto final_csv = Convert(pipe_file->file_path);
      if (!final_csv) return;
      transfer_.progress->AddFinalFile();
      if (transfer_.cancellation.stop_requested()) return;
      if (!final_csvs_->Send(std::move(*final_csv), transfer_.cancellation)) return;
      if (!transfer_.keep_files) {
        std::error_code removed;
        std::filesystem::remove(pipe_file->file_path, removed);
        if (removed) {
          Report(fmt::format("error removing pipe file :: remove {}: {}", pipe_file->file_path, removed.message()));
          return;
        }
      }
    }
    if (!transfer_.cancellation.stop_requested()) {
      LogInfo("transfer {} finished converting pipe files to final csvs", transfer_.id);
    }
  }

  void Report(std::string message) { ReportStageFailure(transfer_, std::move(message)); }

  // Converts one pipe file; the final file, or nothing after a reported failure.
  std::optional<FinalCsvInfo> Convert(const std::string& pipe_file_path) {
    auto number = GetFileNum(pipe_file_path);
    if (!number) {
      Report(number.error().Wrap("error getting file number").message());
      return std::nullopt;
    }
    if (encoder_) {
      const std::string path = FinalFilePath(*number, encoder_->FileExtension());
      switch (Encode(pipe_file_path, path)) {
        case Encoded::kDone: return FinalCsvInfo{path, path, row_count_, true};
        case Encoded::kFailed: return std::nullopt;
        case Encoded::kRefused: break;  // written again below, in the text layout
      }
    }
    const std::string path = FinalFilePath(*number, {});
    if (!WriteInLayout(pipe_file_path, path)) return std::nullopt;
    return FinalCsvInfo{path, path, row_count_, false};
  }

  std::string FinalFilePath(int64_t number, std::string_view extension) const {
    std::string name = FinalCsvName(number, format_.naming);
    if (!extension.empty()) name.replace(name.rfind('.'), std::string::npos, extension);
    return (std::filesystem::path(transfer_.final_csv_dir) / name).string();
  }

  std::optional<CsvFileReader> OpenPipeFile(const std::string& pipe_file_path) {
    auto reader = CsvFileReader::Open(pipe_file_path);
    if (!reader) {
      Report(reader.error().Wrap("error opening pipe file").message());
      return std::nullopt;
    }
    return std::move(*reader);
  }

  // The next record of the pipe file into the reader; false at its end or after a reported failure
  // (`failed` tells which).
  bool NextRecord(CsvFileReader& reader, const std::string& pipe_file_path, bool& failed) {
    auto more = reader.Next();
    if (!more) {
      Report(more.error().Wrap("error reading csv row").message());
      failed = true;
      return false;
    }
    if (!*more) return false;
    if (reader.field_count() != columns_.size()) {
      Report(fmt::format("error reading csv row :: a record of {} holds {} fields for {} columns", pipe_file_path,
                         reader.field_count(), columns_.size()));
      failed = true;
      return false;
    }
    return true;
  }

  // Only an unquoted marker is a null; a quoted one is a text that happens to equal it.
  bool IsNullField(const CsvFileReader& reader, size_t column) const {
    return !reader.field_quoted(column) && reader.field(column) == transfer_.null;
  }

  bool CloseFiles(CsvFileReader& reader, CsvFileWriter& writer) {
    if (auto closed = reader.Close(); !closed) {
      Report(closed.error().Wrap("error closing pipe file").message());
      return false;
    }
    if (auto closed = writer.FlushAndClose(); !closed) {
      Report(closed.error().Wrap("error closing csv file").message());
      return false;
    }
    return true;
  }

  enum class Encoded { kDone, kRefused, kFailed };

  // Writes the pipe file in the target's own form. A value that form cannot carry exactly makes the
  // file go in the text layout instead, whose formatters then decide on it as they always do.
  Encoded Encode(const std::string& pipe_file_path, const std::string& path) {
    std::optional<CsvFileReader> reader = OpenPipeFile(pipe_file_path);
    if (!reader) return Encoded::kFailed;
    auto writer = CsvFileWriter::Create(path);
    if (!writer) {
      Report(writer.error().Wrap("error creating csv file").message());
      return Encoded::kFailed;
    }
    std::string& out = writer->raw_buffer();
    encoder_->AppendFileStart(out);
    row_count_ = 0;
    bool failed = false;
    while (NextRecord(*reader, pipe_file_path, failed)) {
      encoder_->AppendRecordStart(out);
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (IsNullField(*reader, i)) {
          encoder_->AppendNull(out);
        } else if (!encoder_->AppendField(i, reader->field(i), out)) {
          NoteRefusal(pipe_file_path, columns_[i]);
          writer->Discard();
          std::error_code ignored;
          std::filesystem::remove(path, ignored);
          return Encoded::kRefused;
        }
      }
      if (auto ended = writer->EndRawRecord(); !ended) {
        Report(ended.error().Wrap("error writing csv row").message());
        return Encoded::kFailed;
      }
      ++row_count_;
    }
    if (failed) return Encoded::kFailed;
    encoder_->AppendFileEnd(out);
    return CloseFiles(*reader, *writer) ? Encoded::kDone : Encoded::kFailed;
  }

  // Once per transfer: a source whose values often lack the target's own form pays for each file twice.
  void NoteRefusal(const std::string& pipe_file_path, const ColumnInfo& column) {
    if (refusal_noted_) return;
    refusal_noted_ = true;
    LogInfo("transfer {}: {} holds a value of column {} that the target's own file form cannot carry exactly; "
            "such files are written in its text layout",
            transfer_.id, pipe_file_path, column.name);
  }

  // Writes the pipe file in the target's text layout; false after a reported failure.
  bool WriteInLayout(const std::string& pipe_file_path, const std::string& path) {
    std::optional<CsvFileReader> reader = OpenPipeFile(pipe_file_path);
    if (!reader) return false;
    auto writer = CsvFileWriter::Create(path, format_.layout);
    if (!writer) {
      Report(writer.error().Wrap("error creating csv file").message());
      return false;
    }

    row_count_ = 0;
    bool failed = false;
    while (NextRecord(*reader, pipe_file_path, failed)) {
      for (size_t i = 0; i < columns_.size(); ++i) {
        const std::string_view field = reader->field(i);
        if (IsNullField(*reader, i)) {
          writer->AppendNull(format_.null_text);
          continue;
        }
        const TextFormatter formatter = column_formatters_[i];
        std::string_view text;
        // Most text columns: no copy through the buffer.
        if (formatter == FormatUnchanged ||
            (formatter == FormatUnchangedWithoutNul && field.find('\0') == std::string_view::npos)) {
          text = field;
        } else {
          formatted_.clear();
          if (formatter == nullptr) {
            Report(fmt::format("error formatting final csv :: no final csv formatter for {} (column {})",
                               PipeTypeName(columns_[i].pipe_type), columns_[i].name));
            return false;
          }
          if (auto done = formatter(field, formatted_); !done) {
            const std::string column = fmt::format("column {}", columns_[i].name);
            Report(done.error().Wrap(column).Wrap("error formatting final csv").message());
            return false;
          }
          text = formatted_;
        }
        if (!format_.layout.quoted && !format_.layout.backslash_escaped) {
          if (auto fault = UnquotedFault(text, i + 1 == columns_.size() ? terminator_ : separator_)) {
            Report(fmt::format("error formatting final csv :: column {} :: {}", columns_[i].name, *fault));
            return false;
          }
        }
        writer->AppendField(text, IsNullText(text));
      }
      if (format_.pad_lone_field && columns_.size() == 1) writer->AppendField({});
      if (auto ended = writer->EndRecord(); !ended) {
        Report(ended.error().Wrap("error writing csv row").message());
        return false;
      }
      ++row_count_;
    }
    if (failed || !CloseFiles(*reader, *writer)) return false;
    // A file that held one huge value would otherwise keep its buffer until the transfer ends.
    if (formatted_.capacity() > kKeptBufferBytes) std::string().swap(formatted_);
    return true;
  }

  static constexpr size_t kKeptBufferBytes = 1 << 20;

  // Why the loader would not read the value `text` back from an unquoted field that `next` follows;
  // nothing when it would.
  std::optional<std::string> UnquotedFault(std::string_view text, const Terminator& next) const {
    static constexpr std::string_view kAdvice = "choose other -delimiter and -newline texts that no value contains";
    if (separator_.IsIn(text)) {
      return fmt::format("a value holds the delimiter text {}, which would split its row; {}", Quote(separator_.text()),
                         kAdvice);
    }
    if (terminator_.IsIn(text)) {
      return fmt::format("a value holds the newline text {}, which would end its row; {}", Quote(terminator_.text()),
                         kAdvice);
    }
    if (const std::string_view end = next.RunInto(text); !end.empty()) {
      return fmt::format("a value ends in {}, which runs into the {} text {} after it and would move the field's end; "
                         "{}",
                         Quote(end), &next == &separator_ ? "delimiter" : "newline", Quote(next.text()), kAdvice);
    }
    if (text == format_.null_text) {
      return fmt::format("a value that is not null would be written as the null text {}, which the loader reads as a "
                         "null",
                         Quote(format_.null_text));
    }
    return std::nullopt;
  }

  bool IsNullText(std::string_view text) const { return text == format_.null_text || text == transfer_.null; }

  PipeFileQueue pipe_files_;
  FinalCsvQueue final_csvs_;
  std::vector<ColumnInfo> columns_;
  std::unique_ptr<FinalFileEncoder> encoder_;  // null: every file in the text layout
  bool refusal_noted_ = false;
  std::vector<TextFormatter> column_formatters_;
  FinalFileFormat format_;
  Terminator separator_;
  Terminator terminator_;
  TransferJob transfer_;
  std::string formatted_;
  int64_t row_count_ = 0;  // of the file being converted
};

}  // namespace

FinalCsvQueue ConvertPipeFiles(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns,
                               const System& target, const TransferJob& transfer, StageTasks& tasks,
                               std::unique_ptr<FinalFileEncoder> encoder) {
  FinalCsvQueue final_csvs = HandOverQueue<FinalCsvInfo>::Make();
  auto converter =
      std::make_shared<Converter>(pipe_files, final_csvs, columns, target, transfer, std::move(encoder));
  tasks.Start([converter] { converter->Run(); });
  return final_csvs;
}

}  // namespace ravlen
