#include "model/csv.h"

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
      {"ends in cr\r", "\"ends in cr\r\"", "ends in cr\r"},  // unquoted, its CR would read as the record's end
      {"日本語", "日本語", "日本語"},
      {"", "", ""},
  };
  TempDir dir;
  for (const FieldCase& test : cases) {
    SCOPED_TRACE(test.field);
    const std::string path = dir.path() + "/f.csv";
    auto writer = CsvFileWriter::Create(path);
    ASSERT_TRUE(writer) << writer.error().message();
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

// Long texts are scanned many bytes per step: a separator, quote or line break is found wherever it
// stands in such a step, and one in the bytes after the last whole step as well.
TEST(CsvTest, FindsTheSpecialByteAtEveryPositionOfALongField) {
  TempDir dir;
  const std::string path = dir.path() + "/long.csv";
  for (const char special : {',', '"', '\r', '\n'}) {
    for (size_t length = 1; length <= 40; ++length) {
      for (size_t at = 0; at < length; ++at) {
        std::string field(length, 'a');
        field[at] = special;
        SCOPED_TRACE(::testing::Message() << "byte " << int(special) << " at " << at << " of " << length);
        ASSERT_TRUE(CsvFieldNeedsQuotes(field));
        auto writer = CsvFileWriter::Create(path);
        ASSERT_TRUE(writer);
        writer->AppendField(field);
        writer->AppendField("end");
        ASSERT_TRUE(writer->EndRecord());
        ASSERT_TRUE(writer->FlushAndClose());
        auto records = ReadAll(path);
        ASSERT_TRUE(records) << records.error().message();
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ((*records)[0], (std::vector<std::string>{field, "end"}));
      }
      EXPECT_FALSE(CsvFieldNeedsQuotes(std::string(length, 'a')));
    }
  }
}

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

// PostgreSQL's COPY text form: the four bytes that could end a field or row become escapes, at any
// place in a field long enough for the sixteen-byte scan; a null goes out as its bare marker, and the
// same text as a value is escaped apart from it.
TEST(CsvTest, BackslashEscapedFieldsKeepEveryByteAndNullsApart) {
  TempDir dir;
  const std::string path = dir.path() + "/text.copy";
  const RecordLayout layout{.quoted = false, .field_separator = "\t", .row_terminator = "\n",
                            .backslash_escaped = true};
  struct EscapeCase {
    std::string field;
    std::string written;
  };
  std::vector<EscapeCase> cases = {
      {"", ""},
      {"plain, \"quoted\" text", "plain, \"quoted\" text"},
      {"\\N", "\\\\N"},
      {"\\.", "\\\\."},
      {"a\tb\nc\rd\\e", "a\\tb\\nc\\rd\\\\e"},
      {"\r\n", "\\r\\n"},
      {"naïve ☃ \x01\x7f", "naïve ☃ \x01\x7f"},
  };
  for (const char special : {'\\', '\n', '\r', '\t'}) {
    const char escape = special == '\\' ? '\\' : special == '\n' ? 'n' : special == '\r' ? 'r' : 't';
    for (size_t at = 0; at < 20; ++at) {
      std::string field(20, 'x');
      field[at] = special;
      std::string written = field.substr(0, at) + '\\' + escape + field.substr(at + 1);
      cases.push_back({std::move(field), std::move(written)});
    }
  }
  auto writer = CsvFileWriter::Create(path, layout);
  ASSERT_TRUE(writer);
  std::string expected;
  for (const EscapeCase& c : cases) {
    writer->AppendField(c.field);
    writer->AppendNull("\\N");
    ASSERT_TRUE(writer->EndRecord());
    expected += c.written + "\t\\N\n";
  }
  ASSERT_TRUE(writer->FlushAndClose());
  EXPECT_EQ(ReadFile(path), expected);
}

TEST(CsvTest, ForcedQuotesKeepATextApartFromTheSameTextUnquoted) {
  TempDir dir;
  const std::string path = dir.path() + "/forced.csv";
  auto writer = CsvFileWriter::Create(path);
  ASSERT_TRUE(writer);
  writer->AppendField("NULL");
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
  EXPECT_TRUE(reader->field_quoted(3));
}

TEST(CsvTest, ReadsAcrossBufferBoundariesAndSkipsEmptyLines) {
  TempDir dir;
  const std::string path = dir.path() + "/big.csv";
  // Fields longer than the read buffer, with quotes and line ends at every offset.
  std::string big(200'000, 'x');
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
    EXPECT_EQ(std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin(),
              static_cast<std::ptrdiff_t>(std::min(got.size(), expected.size())));
    EXPECT_EQ((*records)[row][1], std::to_string(row));
  }

  WriteFile(path, "\na,b\r\n\r\n\nc,d");
  records = ReadAll(path);
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}}));
}

// Carriage returns outside quotes, where the reader's buffer ends and elsewhere. The writer quotes
// every value holding one, but a reader that stalls on one hangs the transfer rather than failing it.
TEST(CsvTest, ReadsBareCarriageReturnsAsDataAndCrLfAsTheRecordsEnd) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::vector<std::string>> records;
  };
  // Files whose byte at offset 65535, the read buffer's last, is the one each case is about.
  const std::string fill(65533, 'x');
  const std::vector<Case> cases = {
      {"CR inside a field", "a\rb,c\n", {{"a\rb", "c"}}},
      {"CR ending a field", "a\r,b\n", {{"a\r", "b"}}},
      {"CR starting the record", "\ra,b\n", {{"\ra", "b"}}},
      {"CR at the end of the file", "a,b\r", {{"a", "b\r"}}},
      {"CR before the last LF", "a,b\r\n", {{"a", "b"}}},
      {"CR LF line ends and empty lines", "a,b\r\n\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"CR then CR LF", "a,b\r\r\nc,d\n", {{"a", "b\r"}, {"c", "d"}}},
      {"CR as the buffer's last byte", fill + "ab\rc,d\n", {{fill + "ab\rc", "d"}}},
      {"CR as the buffer's last byte and the file's", fill + ",a\r", {{fill, "a\r"}}},
      {"CR LF across the buffer's end", fill + ",a\r\nb,c\n", {{fill, "a"}, {"b", "c"}}},
      {"empty CR LF line across the buffer's end", fill + "a\n\r\nb\n", {{fill + "a"}, {"b"}}},
      {"CR LF after a closing quote across the buffer's end", "\"" + fill + "\"\r\nb\n", {{fill}, {"b"}}},
      {"quoted CR LF across the buffer's end", "\"" + fill + "a\r\nb\",c\n", {{fill + "a\r\nb", "c"}}},
  };
  TempDir dir;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = dir.path() + "/cr.csv";
    WriteFile(path, test.content);
    auto records = ReadAll(path);
    ASSERT_TRUE(records) << records.error().message();
    EXPECT_EQ(*records, test.records);
  }
}

TEST(CsvTest, MalformedFilesFailNamingTheFileAndLine) {
  // "{}" stands for the file's path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a,b\"c\n", "parse error in {} on line 1: bare \" in non-quoted-field"},
      {"\"a\"b,c\n", "parse error in {} on line 1: extraneous or missing \" in quoted-field"},
      {"\"a\"\rb\n", "parse error in {} on line 1: extraneous or missing \" in quoted-field"},
      {"\"never closed\n", "parse error in {} on line 2: extraneous or missing \" in quoted-field"},
      {"a,b\nc\n", "record in {} on line 2: wrong number of fields"},
      {"a,b\n\r", "record in {} on line 2: wrong number of fields"},
  };
  TempDir dir;
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(content);
    const std::string path = dir.path() + "/bad.csv";
    WriteFile(path, content);
    auto records = ReadAll(path);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().message(), fmt::format(fmt::runtime(message), path));
  }
  EXPECT_FALSE(CsvFileReader::Open(dir.path() + "/missing.csv"));
}

}  // namespace
}  // namespace ravlen
