/*
 * Checks the way from a request body to transfer records, including the exact texts clients
 * receive. Most tests call DecodeJsonBody on a list of Input: a table pairs short bodies with
 * their messages, and separate tests cover the size limit, a filled record, optional parts, string
 * repair and nesting depth. The choice between keys that differ only in case is tested on
 * JsonDecoder directly, with a small record of its own.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include "transfers/model_json.h"

namespace ravlen {
namespace {

struct BodyCase {
  std::string name;
  std::string body;
  std::string message;  // empty: decodes
};

// Test names show the case's name, not its bytes.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class InputListBodyTest : public testing::TestWithParam<BodyCase> {};

// Each row is decoded as a list of Input, so a body whose top value is an object or a string is a
// type error even though it is well-formed JSON.
TEST_P(InputListBodyTest, ReportsTheClientMessage) {
  std::vector<Input> inputs;
  const Status decoded = DecodeJsonBody(GetParam().body, inputs);
  if (GetParam().message.empty()) {
    EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
  } else {
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), GetParam().message);
  }
}

// Positions count bytes from 1. In MissingColon byte 10 is the quote that opens "x", found where a
// colon must stand; in ControlCharInString byte 12 is the raw 0x01. Type errors outside any key
// give a container's opening bracket, 2 for " {}", or a scalar's last byte, 5 for "abc" with its
// quotes. The case names become test names, so they must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Bodies, InputListBodyTest,
    testing::Values(
        BodyCase{"EmptyArray", "[]", ""},
        BodyCase{"Null", "null", ""},
        BodyCase{"TrailingSpace", " [ {} ] \n", ""},
        BodyCase{"Empty", "", "body must not be empty"},
        BodyCase{"OnlySpace", " \n\t", "body must not be empty"},
        BodyCase{"BadByte", "[{,}]", "body contains badly-formed JSON (at character 3)"},
        BodyCase{"BadByteAfterSpace", "  x", "body contains badly-formed JSON (at character 3)"},
        BodyCase{"MissingColon", R"([{"name" "x"}])", "body contains badly-formed JSON (at character 10)"},
        BodyCase{"ControlCharInString", "[{\"name\":\"a\x01\"}]", "body contains badly-formed JSON (at character 12)"},
        BodyCase{"LeadingZero", "[01]", "body contains badly-formed JSON (at character 3)"},
        BodyCase{"EndsInsideArray", "[{}", "body contains badly-formed JSON"},
        BodyCase{"EndsInsideString", R"([{"name":"ab)", "body contains badly-formed JSON"},
        BodyCase{"EndsInsideLiteral", "tru", "body contains badly-formed JSON"},
        BodyCase{"TwoArrays", "[][]", "body must only contain a single JSON value"},
        BodyCase{"GarbageAfterValue", "[] x", "body must only contain a single JSON value"},
        BodyCase{"ObjectInsteadOfArray", " {}", "body contains incorrect JSON type (at character 2)"},
        BodyCase{"StringInsteadOfArray", R"("abc")", "body contains incorrect JSON type (at character 5)"},
        BodyCase{"NumberElement", "[1]", "body contains incorrect JSON type (at character 2)"},
        BodyCase{"WrongTypeTopField", R"([{"keep-files":"yes"}])",
                 R"(body contains incorrect JSON type for field "keep-files")"},
        BodyCase{"WrongTypeNestedField", R"([{"source-info":{"source-connection":{"port":"5432"}}}])",
                 R"(body contains incorrect JSON type for field "source-info.source-connection.port")"},
        BodyCase{"FractionForInteger", R"([{"target-info":{"target-connection":{"port":1.5}}}])",
                 R"(body contains incorrect JSON type for field "target-info.target-connection.port")"},
        BodyCase{"CaseFoldedKeyUsesCanonicalPath", R"([{"KEEP-FILES":1}])",
                 R"(body contains incorrect JSON type for field "keep-files")"},
        BodyCase{"UnknownKey", R"([{"id":"x"}])", R"(body contains unknown key "id")"},
        BodyCase{"UnknownNestedKey", R"([{"merge-info":{"tmp-dir":"x"}}])", R"(body contains unknown key "tmp-dir")"},
        BodyCase{"FirstProblemWins", R"([{"keep-files":"x","bogus":1}])",
                 R"(body contains incorrect JSON type for field "keep-files")"},
        BodyCase{"UnknownBeforeTypeError", R"([{"bogus":1,"keep-files":"x"}])", R"(body contains unknown key "bogus")"},
        BodyCase{"BadStartTime", R"([{"schedule-info":{"start-time":"yesterday"}}])",
                 R"(parsing time "yesterday" as RFC 3339: not a valid time)"}),
    [](const testing::TestParamInfo<BodyCase>& param_info) { return param_info.param.name; });

TEST(DecodeJsonBody, RefusesBodiesOverTheLimit) {
  // Two bytes over the limit, since the brackets come on top of the spaces. Its content is a valid
  // empty list, so only the size check can refuse it.
  std::string body = "[" + std::string(kMaxJsonBodyBytes, ' ') + "]";
  std::vector<Input> inputs;
  const Status decoded = DecodeJsonBody(body, inputs);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "body must not be larger than 1048576 bytes");
}

TEST(DecodeJsonBody, FillsEveryInputField) {
  const std::string body = R"([{
    "name": "t1", "keep-files": true, "keep-temp-tables": true,
    "delimiter": "|", "newline": "\n", "null": "\\N",
    "source-info": {
      "source-connection": {"name": "src", "type": "postgresql", "connection-string": "postgres://u@h/db",
        "hostname": "h", "instance-name": "i", "port": 5432, "database": "db", "schema": "public",
        "username": "u", "password": "p\u00e9", "parameters": "x=1", "compatibility-level": "100"},
      "source-quote-identifier": true, "source-table": "orders"},
    "target-info": {
      "target-connection": {"name": "dst", "type": "mysql", "connection-string": "c"},
      "target-quote-identifier": true, "target-table": "orders_copy",
      "target-schema-create-if-not-exists": true, "target-table-drop-if-exists": true,
      "target-table-create-if-not-exists": true, "target-table-truncate-if-error-occurred": true,
      "target-table-set-columns-current-datetime-on-insert": "updated_at",
      "target-commit-per-file": true, "target-use-loader-program": true},
    "schedule-info": {"name": "nightly", "start-time": "2024-05-06T07:08:09.5+03:00", "cron-expression": "0 1 * * *"},
    "merge-info": {"columns-excluded-on-update": "a", "source-alias": "src", "target-alias": "dst",
      "update": true, "update-when-matched": "x>1", "delete": true, "delete-when-not-matched": "y<2"}
  }])";
  std::vector<Input> inputs;
  ASSERT_TRUE(DecodeJsonBody(body, inputs).has_value());
  ASSERT_EQ(inputs.size(), 1u);
  const Input& input = inputs[0];
  EXPECT_EQ(input.name, "t1");
  EXPECT_TRUE(input.keep_files);
  EXPECT_TRUE(input.keep_temp_tables);
  EXPECT_EQ(input.newline, "\n");
  EXPECT_EQ(input.null, "\\N");
  EXPECT_EQ(input.source_info.connection_info,
            (ConnectionInfo{"src", "postgresql", "postgres://u@h/db", "h", "i", 5432, "db", "public", "u", "p\xc3\xa9",
                            "x=1", "100"}));
  EXPECT_TRUE(input.source_info.quote_identifier);
  EXPECT_EQ(input.source_info.table, "orders");
  EXPECT_EQ(input.target_info.table, "orders_copy");
  EXPECT_TRUE(input.target_info.truncate_table_if_error_occurred);
  EXPECT_EQ(input.target_info.columns_current_date_time_on_insert, "updated_at");
  EXPECT_TRUE(input.target_info.commit_per_file);
  EXPECT_TRUE(input.target_info.use_loader_program);
  ASSERT_TRUE(input.schedule_info);
  ASSERT_TRUE(input.schedule_info->start_time);
  // Formatting the time back shows that the half second and the +03:00 offset both survive, not
  // just the instant.
  EXPECT_EQ(FormatRfc3339Nano(*input.schedule_info->start_time), "2024-05-06T07:08:09.5+03:00");
  ASSERT_TRUE(input.merge_info);
  EXPECT_EQ(*input.merge_info, (MergeInfo{"a", "src", "dst", true, "x>1", true, "y<2"}));
}

TEST(DecodeJsonBody, AbsentAndEmptyMergeInfoDiffer) {
  std::vector<Input> inputs;
  // An empty object still creates a record, with `update` false, while a missing key and null both
  // leave none.
  ASSERT_TRUE(DecodeJsonBody(R"([{}, {"merge-info": {}}, {"merge-info": null}])", inputs).has_value());
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_FALSE(inputs[0].merge_info);
  ASSERT_TRUE(inputs[1].merge_info);
  EXPECT_FALSE(inputs[1].merge_info->update);
  EXPECT_FALSE(inputs[2].merge_info);
}

TEST(DecodeJsonBody, StringsKeepEscapesAndRepairInvalidUtf8) {
  std::vector<Input> inputs;
  ASSERT_TRUE(DecodeJsonBody("[{\"name\":\"\\ud83d\\ude00 \\u00e9 \\ud800 \xff\"}]", inputs).has_value());
  EXPECT_EQ(inputs[0].name, "\xf0\x9f\x98\x80 \xc3\xa9 \xef\xbf\xbd \xef\xbf\xbd");
}

// Filled through two keys that differ only in case, so a test can see which field took a value.
struct CasePair {
  std::string lower;
  std::string upper;
};

TEST(JsonDecoder, ExactKeyMatchWinsOverCaseInsensitiveOne) {
  const auto decode = [](std::string_view body) {
    CasePair out;
    auto tree = ParseJson(body);
    EXPECT_TRUE(tree.has_value());
    JsonDecoder decoder;
    // The callbacks hold `out` and `decoder` by reference, which is enough because DecodeObject
    // runs them before it returns. The order of the list matters: it decides between fields that
    // match only when case is ignored.
    decoder.DecodeObject(*tree, {{"name", [&](const JsonValue& v) { decoder.Decode(v, out.lower); }},
                                 {"NAME", [&](const JsonValue& v) { decoder.Decode(v, out.upper); }}});
    EXPECT_FALSE(decoder.error().has_value());
    return out;
  };
  // NAME comes first in the body and would also fit the first field if case were ignored; the
  // exact match must send it to `upper`.
  const CasePair exact = decode(R"({"NAME": "u", "name": "l"})");
  EXPECT_EQ(exact.lower, "l");
  EXPECT_EQ(exact.upper, "u");
  const CasePair folded = decode(R"({"Name": "x"})");
  EXPECT_EQ(folded.lower, "x");
  EXPECT_EQ(folded.upper, "");
}

}  // namespace
}  // namespace ravlen

namespace ravlen {
namespace {

TEST(DecodeJsonBody, RefusesNestingTooDeepToBeATransfer) {
  // Under the size limit, so the parser does see it. The first bracket is at depth 0, so the one
  // at offset 1,001 is the first past depth 1,000 and is reported as character 1002. The position
  // proves that parsing stopped there and did not run to the end of the body, which would give a
  // message without one.
  const std::string body(100'000, '[');
  std::vector<Input> inputs;
  const Status decoded = DecodeJsonBody(body, inputs);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "body contains badly-formed JSON (at character 1002)");
}

}  // namespace
}  // namespace ravlen
