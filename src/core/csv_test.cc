/*
 * Writes records with CsvFileWriter, checks the bytes of the file and reads them back with
 * CsvFileReader. A writer takes fields through AppendField, ends each record with EndRecord and is
 * closed by FlushAndClose before the file is read; a reader is advanced by Next until it yields
 * false. ReadAll wraps that loop for tests that need only the texts, while the test of forced
 * quotes drives the reader itself to see which fields were quoted.
 */
#include "core/csv.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace ravlen {
namespace {

using ::ravlen::testing::TempDir;

std::string ReadFile(const std::string& path) { return ::ravlen::testing::ReadWholeFile(path); }

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Next has three outcomes: an error, which discards the records read so far, false at the end of
// the file, and true with a record ready. Fields are copied into strings of their own, so the
// result outlives the reader.
Result<std::vector<std::vector<std::string>>> ReadAll(const std::string& path) {
  auto reader = CsvFileReader::Open(path);
  if (!reader) return std::unexpected(reader.error());
  std::vector<std::vector<std::string>> records;
  for (;;) {
    auto more = reader->Next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto& record = records.emplace_back();
    for (size_t i = 0; i < reader->field_count(); ++i) record.emplace_back(reader->field(i));
  }
  return records;
}

struct FieldCase {
  std::string field;
  std::string written;  // as the field appears in the file
  std::string read;     // as it reads back
};

TEST(CsvTest, QuotesExactlyTheFieldsThatNeedItAndReadsThemBack) {
  // The pairs show where quoting starts and stops: a leading blank, tab or Unicode space needs
  // quotes, a trailing blank does not; \. is quoted when it is the whole field but not as the
  // start of \.x.
  const std::vector<FieldCase> cases = {
      {"plain", "plain", "plain"},
      {"a,b", "\"a,b\"", "a,b"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
      {"line\nbreak", "\"line\nbreak\"", "line\nbreak"},
      {"crlf\r\nend", "\"crlf\r\nend\"", "crlf\r\nend"},  // a CR LF inside a value is data
      {"lone\rcr", "\"lone\rcr\"", "lone\rcr"},
      {" leading blank", "\" leading blank\"", " leading blank"},
      {"trailing blank ", "trailing blank ", "trailing blank "},
      {"\tTab first", "\"\tTab first\"", "\tTab first"},
      {"\u3000ideographic space", "\"\u3000ideographic space\"", "\u3000ideographic space"},
      {"\u00a0no-break space", "\"\u00a0no-break space\"", "\u00a0no-break space"},
      {"\\.", "\"\\.\"", "\\."},
      {"\\.x", "\\.x", "\\.x"},
      {"日本語", "日本語", "日本語"},
      {"", "", ""},
  };
  TempDir dir;
  for (const FieldCase& test : cases) {
    SCOPED_TRACE(test.field);
    const std::string path = dir.path() + "/f.csv";
    auto writer = CsvFileWriter::Create(path);
    ASSERT_TRUE(writer) << writer.error().message();
    // The x in front keeps the tested field from being the only one, as a lone empty field is
    // written differently.
    writer->AppendField("x");
    writer->AppendField(test.field);
    ASSERT_TRUE(writer->EndRecord());
    ASSERT_TRUE(writer->FlushAndClose());
    EXPECT_EQ(ReadFile(path), "x," + test.written + "\n");
    auto records = ReadAll(path);
    ASSERT_TRUE(records) << records.error().message();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0], (std::vector<std::string>{"x", test.read}));
  }
}

// The reader skips empty lines, so a record of one empty field would be lost without the quotes.
TEST(CsvTest, ALoneEmptyFieldIsWrittenAsTwoQuotesAndReadsBackAsOneRecord) {
  TempDir dir;
  const std::string path = dir.path() + "/empty.csv";
  auto writer = CsvFileWriter::Create(path);
  ASSERT_TRUE(writer);
  for (const std::string_view field : {"", "a", ""}) {
    writer->AppendField(field);
    ASSERT_TRUE(writer->EndRecord());
  }
  ASSERT_TRUE(writer->FlushAndClose());
  EXPECT_EQ(ReadFile(path), "\"\"\na\n\"\"\n");
  auto records = ReadAll(path);
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, (std::vector<std::vector<std::string>>{{""}, {"a"}, {""}}));
}

TEST(CsvTest, ForcedQuotesKeepATextApartFromTheSameTextUnquoted) {
  TempDir dir;
  const std::string path = dir.path() + "/forced.csv";
  auto writer = CsvFileWriter::Create(path);
  ASSERT_TRUE(writer);
  writer->AppendField("NULL");
  // Forced quotes do not change the text that is read, only what field_quoted reports, which tells
  // the two NULL fields apart.
  writer->AppendField("NULL", /*force_quotes=*/true);
  writer->AppendField("", /*force_quotes=*/true);
  writer->AppendField("a,b");
  ASSERT_TRUE(writer->EndRecord());
  writer->AppendField("", /*force_quotes=*/true);
  ASSERT_TRUE(writer->EndRecord());
  ASSERT_TRUE(writer->FlushAndClose());
  EXPECT_EQ(ReadFile(path), "NULL,\"NULL\",\"\",\"a,b\"\n\"\"\n");

  auto reader = CsvFileReader::Open(path);
  ASSERT_TRUE(reader);
  auto more = reader->Next();
  ASSERT_TRUE(more && *more);
  ASSERT_EQ(reader->field_count(), 4u);
  EXPECT_EQ(reader->field(0), reader->field(1));
  EXPECT_FALSE(reader->field_quoted(0));
  EXPECT_TRUE(reader->field_quoted(1));
  EXPECT_TRUE(reader->field_quoted(2));
  // Quoted because of its comma: field_quoted tells what stands in the file, not whether quotes
  // were forced.
  EXPECT_TRUE(reader->field_quoted(3));
}

TEST(CsvTest, ReadsAcrossBufferBoundariesAndSkipsEmptyLines) {
  TempDir dir;
  const std::string path = dir.path() + "/big.csv";
  // Fields longer than the read buffer, with quotes and line ends at every offset.
  std::string big(200'000, 'x');
  // 977 leaves 1 when divided by 4, so the four characters take turns: index 0 gets a quote, 977 a
  // comma, 1954 a line feed and 2931 a carriage return.
  for (size_t i = 0; i < big.size(); i += 977) big[i] = "\",\n\r"[i % 4];
  {
    auto writer = CsvFileWriter::Create(path);
    ASSERT_TRUE(writer);
    for (int row = 0; row < 3; ++row) {
      writer->AppendField(big);
      writer->AppendField(std::to_string(row));
      ASSERT_TRUE(writer->EndRecord());
    }
    ASSERT_TRUE(writer->FlushAndClose());
  }
  const std::string& expected = big;
  auto records = ReadAll(path);
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 3u);
  for (int row = 0; row < 3; ++row) {
    // Compared by size and first difference: the texts are too long to print.
    const std::string& got = (*records)[row][0];
    EXPECT_EQ(got.size(), expected.size());
    // When no difference lies within the shorter text, the offset equals that text's length.
    EXPECT_EQ(std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin(),
              static_cast<std::ptrdiff_t>(std::min(got.size(), expected.size())));
    EXPECT_EQ((*records)[row][1], std::to_string(row));
  }

  // Empty lines at the start and between records yield nothing, CR LF ends a record like LF, and
  // the last record needs no line end.
  WriteFile(path, "\na,b\r\n\r\n\nc,d");
  records = ReadAll(path);
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}}));
}

TEST(CsvTest, MalformedFilesFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a,b\"c\n", "parse error on line 1: bare \" in non-quoted-field"},
      {"\"a\"b,c\n", "parse error on line 1: extraneous or missing \" in quoted-field"},
      {"\"never closed\n", "parse error on line 2: extraneous or missing \" in quoted-field"},
      {"a,b\nc\n", "record on line 2: wrong number of fields"},
  };
  TempDir dir;
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(content);
    const std::string path = dir.path() + "/bad.csv";
    WriteFile(path, content);
    auto records = ReadAll(path);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().message(), message);
  }
  // A missing file is reported by Open itself, before any Next.
  EXPECT_FALSE(CsvFileReader::Open(dir.path() + "/missing.csv"));
}

}  // namespace
}  // namespace ravlen
