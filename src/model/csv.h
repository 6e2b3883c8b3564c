// CSV as the pipeline writes and reads it: comma separators, a line feed after every record, double
// quotes where a field needs them. Written by hand rather than with a library because it is the hot
// path (every value of a transfer passes through it twice) and because the exact quoting and
// carriage-return rules are part of the files' format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ravlen {

// Quoted when it holds a comma, a double quote, a carriage return or a line feed, when it starts
// with a Unicode white-space character, or when it is exactly a backslash and a period.
bool CsvFieldNeedsQuotes(std::string_view field);

// How records are laid out. Quoted CSV is the form above. Unquoted, every field is written as it is,
// fields are separated and rows ended by the given texts, and keeping those texts out of the fields
// is up to the caller.
//
// Backslash-escaped (with `quoted` false) is PostgreSQL's COPY text form: fields separated by a tab,
// rows ended by a line feed, and a backslash, line feed, carriage return or tab inside a field
// written as \\, \n, \r or \t. Nothing in a field can then end it, so no value is refused; nulls
// are written as they are (AppendNull), so that "\N" stays the marker.
struct RecordLayout {
  bool quoted = true;
  std::string field_separator = ",";
  std::string row_terminator = "\n";
  bool byte_order_mark = false;  // the file starts with the UTF-8 byte-order mark
  bool backslash_escaped = false;

  friend bool operator==(const RecordLayout&, const RecordLayout&) = default;
};

// Writes records to a file it creates anew (0666 less the umask), through its own buffer.
class CsvFileWriter {
 public:
  CsvFileWriter() = default;
  CsvFileWriter(CsvFileWriter&& other) noexcept;
  CsvFileWriter& operator=(CsvFileWriter&& other) noexcept;
  CsvFileWriter(const CsvFileWriter&) = delete;
  CsvFileWriter& operator=(const CsvFileWriter&) = delete;
  ~CsvFileWriter();  // closes without flushing

  // Creates (or truncates) the file.
  static Result<CsvFileWriter> Create(const std::string& path, const RecordLayout& layout = {});

  const std::string& path() const { return path_; }
  // The file's size once flushed: written plus buffered bytes.
  int64_t bytes_written() const { return flushed_bytes_ + static_cast<int64_t>(buffer_.size()); }

  // `force_quotes` quotes a field that would not need it, so that readers can tell it from the
  // same text unquoted (a text that equals the null marker, say); unquoted layouts ignore it.
  void AppendField(std::string_view field, bool force_quotes = false);
  // The null marker, as the layout's reader takes it for a null.
  void AppendNull(std::string_view null_text);
  // Ends the record. A record whose only field is empty is written as two double quotes, so that it
  // is not an empty line, which readers skip.
  Status EndRecord();

  // A target's own form rather than delimited text: its bytes go into the buffer as they are, and
  // each record ends with EndRawRecord, which adds nothing.
  std::string& raw_buffer() { return buffer_; }
  Status EndRawRecord();

  // Writes what is buffered, then closes the file; a failure of either is returned.
  Status FlushAndClose();
  // Closes without writing the buffer, ignoring failures.
  void Discard();

 private:
  Status WriteBuffered();

  void AppendUnquoted(std::string_view field);
  void AppendEscaped(std::string_view field);

  int fd_ = -1;
  std::string path_;
  std::string buffer_;
  int64_t flushed_bytes_ = 0;
  size_t fields_in_record_ = 0;
  bool last_field_empty_ = false;
  RecordLayout layout_;
};

// Reads records strictly: a stray or missing quote, or a record whose number of fields differs from
// the first record's, is a failure; its message names the file and the line. Empty lines are
// skipped, and a carriage return that ends a record before its line feed is dropped; any other
// carriage return is data, and inside quotes every byte is data, CR LF included.
class CsvFileReader {
 public:
  CsvFileReader() = default;
  CsvFileReader(CsvFileReader&& other) noexcept;
  CsvFileReader& operator=(CsvFileReader&& other) noexcept;
  CsvFileReader(const CsvFileReader&) = delete;
  CsvFileReader& operator=(const CsvFileReader&) = delete;
  ~CsvFileReader();

  static Result<CsvFileReader> Open(const std::string& path);

  // Reads the next record; false at the end of the file. The fields stay valid until the next call.
  Result<bool> Next();
  size_t field_count() const { return field_ends_.size(); }
  std::string_view field(size_t index) const {
    const size_t begin = index == 0 ? 0 : field_ends_[index - 1];
    return std::string_view(record_).substr(begin, field_ends_[index] - begin);
  }
  // Whether the field stood in double quotes; an unquoted null marker is a null, a quoted one text.
  bool field_quoted(size_t index) const { return field_quoted_[index] != 0; }

  Status Close();

 private:
  int Peek();  // the next byte, or -1 at the end of the file (or after a read failure)
  void EndField() {
    field_ends_.push_back(record_.size());
    field_quoted_.push_back(in_quoted_field_ ? 1 : 0);
    in_quoted_field_ = false;
  }
  Error ParseError(std::string_view what) const;
  // Appends the bytes up to the next of kStops to the record and returns that byte, consumed; -1 when
  // the file ends first.
  template <char... kStops>
  int AppendUntilStop();

  int fd_ = -1;
  std::string path_;
  std::string buffer_;
  size_t position_ = 0;
  size_t end_ = 0;
  bool at_eof_ = false;
  std::string read_error_;
  std::string record_;
  std::vector<size_t> field_ends_;
  std::vector<uint8_t> field_quoted_;
  bool in_quoted_field_ = false;
  size_t expected_fields_ = 0;
  int64_t line_ = 1;
};

}  // namespace ravlen
