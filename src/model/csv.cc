#include "model/csv.h"

#include <fcntl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstring>
#include <utility>

namespace ravlen {
namespace {

// Large enough that a 10 MB file takes a few dozen system calls (each costly on a virtual
// machine), small enough to stay in the processor's cache.
constexpr size_t kWriteBufferBytes = 256 * 1024;
constexpr size_t kReadBufferBytes = 256 * 1024;

// Whether any of the eight bytes in `word` equals `c` (the classic has-zero-byte test), so that
// ordinary text is scanned eight bytes per step rather than one.
template <char kChar>
constexpr uint64_t MatchesByte(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  const uint64_t diff = word ^ (kOnes * static_cast<unsigned char>(kChar));
  return (diff - kOnes) & ~diff & kHighBits;
}

// The position of the first byte at or after `position` (and before `end`) that is one of kStops,
// or `end`. Every value of every row passes through here twice (writing and reading each file), so
// ordinary text is compared sixteen bytes per step where the processor has SSE2 (every x86-64
// does), and eight per step otherwise.
template <char... kStops>
size_t SkipOrdinaryBytes(const char* data, size_t position, size_t end) {
#if defined(__SSE2__)
  while (position + 16 <= end) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + position));
    const __m128i stops = (_mm_cmpeq_epi8(block, _mm_set1_epi8(kStops)) | ...);
    if (const int mask = _mm_movemask_epi8(stops); mask != 0) return position + static_cast<size_t>(__builtin_ctz(mask));
    position += 16;
  }
#endif
  while (position + 8 <= end) {
    uint64_t word;
    std::memcpy(&word, data + position, 8);
    if ((MatchesByte<kStops>(word) | ...) != 0) break;
    position += 8;
  }
  while (position < end && ((data[position] != kStops) && ...)) ++position;
  return position;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The first character of a non-empty text, decoded as UTF-8; a malformed sequence is no space.
bool StartsWithUnicodeSpace(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return IsUnicodeSpace(lead);
  size_t length = 0;
  char32_t c = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else {
    return false;  // four-byte characters hold no white space
  }
  if (text.size() < length) return false;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return false;
    c = c << 6 | (next & 0x3F);
  }
  return IsUnicodeSpace(c);
}

std::string SystemError(std::string_view operation, const std::string& path, int error) {
  return fmt::format("{} {}: {}", operation, path, std::strerror(error));
}

}  // namespace

namespace {

// A field free of separators, quotes and line breaks still needs quotes when it is psql's end-of-data
// marker or starts with a blank, which some loaders would trim.
bool NeedsQuotesWithoutSpecialBytes(std::string_view field) {
  if (field.empty()) return false;
  return field == "\\." || StartsWithUnicodeSpace(field);
}

}  // namespace

bool CsvFieldNeedsQuotes(std::string_view field) {
  if (SkipOrdinaryBytes<',', '"', '\r', '\n'>(field.data(), 0, field.size()) != field.size()) return true;
  return NeedsQuotesWithoutSpecialBytes(field);
}

// ---- writer ----

CsvFileWriter::CsvFileWriter(CsvFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      flushed_bytes_(other.flushed_bytes_),
      fields_in_record_(other.fields_in_record_),
      last_field_empty_(other.last_field_empty_),
      layout_(std::move(other.layout_)) {}

CsvFileWriter& CsvFileWriter::operator=(CsvFileWriter&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    flushed_bytes_ = other.flushed_bytes_;
    fields_in_record_ = other.fields_in_record_;
    last_field_empty_ = other.last_field_empty_;
    layout_ = std::move(other.layout_);
  }
  return *this;
}

CsvFileWriter::~CsvFileWriter() { Discard(); }

Result<CsvFileWriter> CsvFileWriter::Create(const std::string& path, const RecordLayout& layout) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  CsvFileWriter writer;
  writer.fd_ = fd;
  writer.path_ = path;
  writer.buffer_.reserve(kWriteBufferBytes + 4096);
  writer.layout_ = layout;
  if (layout.byte_order_mark) writer.buffer_ += "\xEF\xBB\xBF";
  return writer;
}

void CsvFileWriter::AppendUnquoted(std::string_view field) {
  if (fields_in_record_++ > 0) buffer_ += layout_.field_separator;
  buffer_.append(field);
}

void CsvFileWriter::AppendEscaped(std::string_view field) {
  if (fields_in_record_++ > 0) buffer_ += layout_.field_separator;
  size_t start = 0;
  constexpr auto next_special = SkipOrdinaryBytes<'\\', '\n', '\r', '\t'>;
  for (size_t special = next_special(field.data(), 0, field.size()); special < field.size();
       special = next_special(field.data(), start, field.size())) {
    buffer_.append(field.substr(start, special - start));
    buffer_ += '\\';
    switch (field[special]) {
      case '\n': buffer_ += 'n'; break;
      case '\r': buffer_ += 'r'; break;
      case '\t': buffer_ += 't'; break;
      default: buffer_ += '\\'; break;
    }
    start = special + 1;
  }
  buffer_.append(field.substr(start));
}

void CsvFileWriter::AppendNull(std::string_view null_text) {
  if (layout_.backslash_escaped) {
    AppendUnquoted(null_text);
  } else {
    AppendField(null_text);
  }
}

void CsvFileWriter::AppendField(std::string_view field, bool force_quotes) {
  if (layout_.backslash_escaped) {
    AppendEscaped(field);
    return;
  }
  if (!layout_.quoted) {
    AppendUnquoted(field);
    return;
  }
  if (fields_in_record_++ > 0) buffer_ += ',';
  last_field_empty_ = field.empty() && !force_quotes;
  // One scan tells whether the field needs quotes and, when it does, where its first quote may be.
  const size_t first_special = SkipOrdinaryBytes<',', '"', '\r', '\n'>(field.data(), 0, field.size());
  if (!force_quotes && first_special == field.size() && !NeedsQuotesWithoutSpecialBytes(field)) {
    buffer_.append(field);
    return;
  }
  buffer_ += '"';
  size_t start = 0;
  for (size_t quote = field.find('"', first_special); quote != std::string_view::npos;
       quote = field.find('"', start)) {
    buffer_.append(field.substr(start, quote + 1 - start));
    buffer_ += '"';
    start = quote + 1;
  }
  buffer_.append(field.substr(start));
  buffer_ += '"';
}

Status CsvFileWriter::EndRecord() {
  if (!layout_.quoted) {
    buffer_ += layout_.row_terminator;
  } else {
    if (fields_in_record_ == 1 && last_field_empty_) buffer_ += "\"\"";
    buffer_ += '\n';
  }
  fields_in_record_ = 0;
  if (buffer_.size() >= kWriteBufferBytes) return WriteBuffered();
  return {};
}

Status CsvFileWriter::EndRawRecord() {
  if (buffer_.size() >= kWriteBufferBytes) return WriteBuffered();
  return {};
}

Status CsvFileWriter::WriteBuffered() {
  const char* data = buffer_.data();
  size_t left = buffer_.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path_, errno));
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  flushed_bytes_ += static_cast<int64_t>(buffer_.size());
  buffer_.clear();
  return {};
}

Status CsvFileWriter::FlushAndClose() {
  if (fd_ < 0) return Fail("close {}: file already closed", path_);
  Status flushed = WriteBuffered();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && flushed) return Fail(SystemError("close", path_, errno));
  return flushed;
}

void CsvFileWriter::Discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  buffer_.clear();
}

// ---- reader ----

CsvFileReader::CsvFileReader(CsvFileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      position_(other.position_),
      end_(other.end_),
      at_eof_(other.at_eof_),
      read_error_(std::move(other.read_error_)),
      record_(std::move(other.record_)),
      field_ends_(std::move(other.field_ends_)),
      field_quoted_(std::move(other.field_quoted_)),
      in_quoted_field_(other.in_quoted_field_),
      expected_fields_(other.expected_fields_),
      line_(other.line_) {}

CsvFileReader& CsvFileReader::operator=(CsvFileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    position_ = other.position_;
    end_ = other.end_;
    at_eof_ = other.at_eof_;
    read_error_ = std::move(other.read_error_);
    record_ = std::move(other.record_);
    field_ends_ = std::move(other.field_ends_);
    field_quoted_ = std::move(other.field_quoted_);
    in_quoted_field_ = other.in_quoted_field_;
    expected_fields_ = other.expected_fields_;
    line_ = other.line_;
  }
  return *this;
}

CsvFileReader::~CsvFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<CsvFileReader> CsvFileReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  CsvFileReader reader;
  reader.fd_ = fd;
  reader.path_ = path;
  reader.buffer_.resize(kReadBufferBytes);
  return reader;
}

Status CsvFileReader::Close() {
  if (fd_ < 0) return Fail("close {}: file already closed", path_);
  if (::close(std::exchange(fd_, -1)) != 0) return Fail(SystemError("close", path_, errno));
  return {};
}

int CsvFileReader::Peek() {
  if (position_ < end_) return static_cast<unsigned char>(buffer_[position_]);
  if (at_eof_ || fd_ < 0) return -1;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read_error_ = SystemError("read", path_, errno);
    if (got <= 0) {
      at_eof_ = true;
      return -1;
    }
    position_ = 0;
    end_ = static_cast<size_t>(got);
    return static_cast<unsigned char>(buffer_[0]);
  }
}

Error CsvFileReader::ParseError(std::string_view what) const {
  return Error(fmt::format("parse error in {} on line {}: {}", path_, line_, what));
}

// The stop byte is consumed here, together with the run before it, so that a caller's loop moves on
// whatever the byte is; a second list of stops that disagreed with kStops could otherwise leave it
// scanning the same empty run forever.
template <char... kStops>
int CsvFileReader::AppendUntilStop() {
  for (;;) {
    const size_t run_start = position_;
    position_ = SkipOrdinaryBytes<kStops...>(buffer_.data(), position_, end_);
    record_.append(buffer_, run_start, position_ - run_start);
    if (position_ < end_) return static_cast<unsigned char>(buffer_[position_++]);
    if (Peek() < 0) return -1;  // otherwise the buffer holds fresh bytes to scan
  }
}

Result<bool> CsvFileReader::Next() {
  record_.clear();
  field_ends_.clear();
  field_quoted_.clear();
  in_quoted_field_ = false;

  // Empty lines (also "\r\n") hold no record.
  for (;;) {
    const int c = Peek();
    if (c == '\n') {
      ++position_;
      ++line_;
      continue;
    }
    if (c != '\r') break;
    ++position_;
    if (Peek() != '\n') {
      record_ += '\r';  // a lone carriage return starts the first field
      break;
    }
    ++position_;
    ++line_;
  }
  if (record_.empty() && Peek() < 0) {
    if (!read_error_.empty()) return Fail(read_error_);
    return false;
  }
  const int64_t record_line = line_;

  for (;;) {  // one field per pass
    if (record_.size() == (field_ends_.empty() ? 0 : field_ends_.back()) && Peek() == '"') {
      ++position_;
      in_quoted_field_ = true;
      for (;;) {  // quoted field; a carriage return in it is data, so that a CR LF in a value arrives as CR LF
        const int c = AppendUntilStop<'"', '\n'>();
        if (c < 0) {
          if (!read_error_.empty()) return Fail(read_error_);
          return Fail(ParseError("extraneous or missing \" in quoted-field"));
        }
        if (c == '\n') {
          record_ += '\n';
          ++line_;
          continue;
        }
        const int after = Peek();  // after a double quote
        if (after == '"') {
          record_ += '"';
          ++position_;
        } else if (after == ',') {
          ++position_;
          EndField();
          break;
        } else if (after == '\n' || after < 0) {
          if (after == '\n') {
            ++position_;
            ++line_;
          }
          EndField();
          goto record_done;
        } else if (after == '\r') {
          ++position_;
          if (Peek() != '\n') return Fail(ParseError("extraneous or missing \" in quoted-field"));
          ++position_;
          ++line_;
          EndField();
          goto record_done;
        } else {
          return Fail(ParseError("extraneous or missing \" in quoted-field"));
        }
      }
      continue;
    }

    for (;;) {  // unquoted field
      const int c = AppendUntilStop<',', '"', '\r', '\n'>();
      if (c < 0) {
        if (!read_error_.empty()) return Fail(read_error_);
        EndField();
        goto record_done;
      }
      if (c == ',') {
        EndField();
        break;
      }
      if (c == '\n') {
        ++line_;
        EndField();
        goto record_done;
      }
      if (c == '"') return Fail(ParseError("bare \" in non-quoted-field"));
      // A carriage return: the record's end when a line feed follows, otherwise part of the field (also
      // at the end of the file), as the writer quotes every value that holds one.
      if (Peek() == '\n') {
        ++position_;
        ++line_;
        EndField();
        goto record_done;
      }
      record_ += '\r';
    }
  }

record_done:
  if (expected_fields_ == 0) {
    expected_fields_ = field_ends_.size();
  } else if (field_ends_.size() != expected_fields_) {
    return Fail("record in {} on line {}: wrong number of fields", path_, record_line);
  }
  return true;
}

}  // namespace ravlen
