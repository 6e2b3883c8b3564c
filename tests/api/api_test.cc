// The API over real HTTP against a server in this process: routing, JSON answers, request bodies,
// the transfer endpoints without databases behind them, recovery and robustness.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/openapi.h"
#include "dialects/dialects.h"
#include "support/api_server.h"
#include "transfers/model.h"

namespace ravlen {
namespace {

using ::ravlen::testing::ParseBody;
using ::ravlen::testing::TestApiServer;
using Json = nlohmann::json;

// Sends raw bytes on a new connection and returns the one answer the server gave (headers and a
// Content-Length body), or what arrived before it closed the connection or 15 s passed;
// `close_early` hangs up right after sending.
std::string SendRaw(int port, std::string_view bytes, bool close_early = false) {
  // A bare socket is used because these tests need bytes that an HTTP client would not send, such
  // as half a request line or a bad chunk size.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    // This text is neither empty nor an HTTP status line, so the callers that inspect the answer
    // fail on it instead of taking it for a server that closed the connection.
    return "connect failed";
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // MSG_NOSIGNAL above matters when the server has already closed its end: the write then fails
  // with an error instead of raising SIGPIPE, which would end the whole test process. The result
  // of the send is dropped, since only the answer counts.
  std::string answer;
  if (!close_early) {
    timeval timeout{.tv_sec = 15, .tv_usec = 0};
    // The limit applies to each recv, not to the whole exchange. When it expires, recv returns -1,
    // which ends the loop just as the 0 of a closed connection does, and whatever has arrived so
    // far is returned.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
      answer.append(buffer, static_cast<size_t>(n));
      // The search runs over everything gathered so far, because the blank line that ends the
      // headers can be split between two reads.
      const size_t headers_end = answer.find("\r\n\r\n");
      if (headers_end == std::string::npos) continue;
      size_t body_length = 0;
      // The position check keeps a "Content-Length: " inside the body from being read as the
      // header. Without the header the body counts as 0 bytes, so the answer is complete at its
      // blank line. The 16 is the length of "Content-Length: ", and stoul stops at the carriage
      // return after the digits.
      if (const size_t length = answer.find("Content-Length: "); length != std::string::npos && length < headers_end) {
        body_length = std::stoul(answer.substr(length + 16));
      }
      // The 4 is the blank line's "\r\n\r\n". With headers_end at 100 and a body of 20 bytes, the
      // answer is whole at 124 bytes. Stopping there matters on a connection the server keeps
      // open, where the next recv would sit out the full timeout.
      if (answer.size() >= headers_end + 4 + body_length) break;
    }
  }
  ::close(fd);
  return answer;
}

// Reads the count the Linux kernel reports for this process, which holds the server as well as the
// test. The name "Threads:" is 8 characters, and stoi skips the blank space that follows it. The
// result is -1 when no such line is found.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A definition that passes validation; its run fails at once, since nothing listens on port 1.
Json Definition(std::string_view name) {
  // The words "secret" here and "hunter2" below are markers: tests search whole answers for them
  // to prove that no credential leaks, so they must not appear in a name or any other field that
  // is shown.
  const Json connection = {{"type", "mysql"}, {"connection-string", "user:secret@tcp(127.0.0.1:1)/db?parseTime=true&loc=UTC"}};
  Json source = {{"source-connection", connection}, {"source-table", "a"}};
  source["source-connection"]["name"] = "src";
  Json target = {{"target-connection", connection}, {"target-table", "b"}};
  target["target-connection"]["name"] = "dst";
  // Only the target has a separate password, so the source shows how a field that was never given
  // is answered.
  target["target-connection"]["password"] = "hunter2";
  return {{"name", name}, {"source-info", source}, {"target-info", target}};
}

// GoogleTest builds a new fixture for each test, so each one has its own server, registry and
// temporary root, and no transfer is carried over from one test to the next.
class ApiTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may use the server
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  httplib::Result Post(const std::string& path, const std::string& body) {
    return client_->Post(path, body, "application/json");
  }

  // The added route sets a header before it throws, so that a test can tell whether a half-built
  // response gets out. The server is declared before the client because members are initialized in
  // that order and the client is made from the server.
  TestApiServer server_{[](api::Router& router) {
    router.Handle("GET", "/test/fail", [](api::Request&, httplib::Response& response) {
      response.set_header("X-Half-Done", "yes");
      throw std::runtime_error("handler blew up");
    });
  }};
  std::unique_ptr<httplib::Client> client_ = server_.Client();
};

// The two checks meet around the version: the first stops at its opening quote and the second
// starts at its closing one, so a new version number does not break the test, while any change of
// key order, indentation or final line feed does.
TEST_F(ApiTest, HealthCheckAnswersTabIndentedJson) {
  auto result = client_->Get("/healthcheck");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  const std::string& body = result->body;
  EXPECT_TRUE(body.starts_with("{\n\t\"status\": \"available\",\n\t\"system_info\": {\n\t\t\"version\": \"")) << body;
  EXPECT_TRUE(body.ends_with("\"\n\t}\n}\n")) << body;
}

// An expectation left as "" is not checked at all, so a case cannot use it to demand that a header
// is absent.
struct RouteCase {
  const char* name;
  const char* method;
  const char* path;
  int status;
  const char* location = "";     // expected Location header, when non-empty
  const char* allow = "";        // expected Allow header, when non-empty
  const char* error = "";        // expected "error" text, when non-empty
};

class RouteTest : public ApiTest, public ::testing::WithParamInterface<RouteCase> {};

// The request goes through send() with the method as text, since one body serves all methods. The
// client must not follow redirects, or the 301 and 307 cases would see the answer of the second
// request instead.
TEST_P(RouteTest, AnswersAsRouted) {
  const RouteCase& c = GetParam();
  httplib::Request request;
  request.method = c.method;
  request.path = c.path;
  if (std::string_view(c.method) == "POST" || std::string_view(c.method) == "PATCH") request.body = "";
  auto result = client_->send(request);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, c.status);
  if (*c.location) {
    EXPECT_EQ(result->get_header_value("Location"), c.location);
  }
  if (*c.allow) {
    EXPECT_EQ(result->get_header_value("Allow"), c.allow);
  }
  if (*c.error) {
    EXPECT_EQ(ParseBody(result)["error"], c.error) << result->body;
  }
  // Checked only for a known route, as an OPTIONS request to an unknown one gets the 404 answer
  // with its error text.
  if (std::string_view(c.method) == "OPTIONS" && c.status == 200) {
    EXPECT_EQ(result->body, "");
  }
}

// A GET is redirected with 301 but a POST or PATCH with 307, which obliges the client to repeat
// the same method and body; after a 301 many clients turn a POST into a GET. Path cleaning happens
// in one redirect: "/transfers//show/./../show/Ab1" loses the double slash and the ".", then ".."
// removes the first "show", leaving "/transfers/show/Ab1" with the id's capitals kept. The case
// names become test names, so they must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTest,
    ::testing::Values(
        RouteCase{"Unregistered", "GET", "/nothing/here", 404, "", "", "the requested resource could not be found"},
        RouteCase{"RootTakesOnlyGet", "POST", "/", 405, "", "GET, OPTIONS",
                  "the POST method is not supported for this resource"},
        RouteCase{"WrongMethod", "POST", "/healthcheck", 405, "", "GET, OPTIONS",
                  "the POST method is not supported for this resource"},
        RouteCase{"WrongMethodOnParamRoute", "DELETE", "/transfers/show/abc", 405, "", "GET, OPTIONS",
                  "the DELETE method is not supported for this resource"},
        RouteCase{"WrongMethodOnClear", "GET", "/transfers/clear", 405, "", "DELETE, OPTIONS"},
        RouteCase{"Options", "OPTIONS", "/transfers/list", 200, "", "GET, OPTIONS"},
        RouteCase{"OptionsOnParamRoute", "OPTIONS", "/transfers/cancel/abc", 200, "", "OPTIONS, PATCH"},
        RouteCase{"OptionsUnregistered", "OPTIONS", "/nothing", 404},
        RouteCase{"TrailingSlashGet", "GET", "/transfers/list/", 301, "/transfers/list"},
        RouteCase{"TrailingSlashKeepsQuery", "GET", "/transfers/list/?status=running", 301,
                  "/transfers/list?status=running"},
        RouteCase{"TrailingSlashPost", "POST", "/transfers/create/", 307, "/transfers/create"},
        RouteCase{"TrailingSlashPatch", "PATCH", "/transfers/cancel/abc/", 307, "/transfers/cancel/abc"},
        RouteCase{"CaseInsensitive", "GET", "/HealthCheck", 301, "/healthcheck"},
        RouteCase{"CleanedPath", "GET", "/transfers//show/./../show/Ab1", 301, "/transfers/show/Ab1"},
        RouteCase{"CleanedAndSlash", "GET", "/debug//VARS/", 301, "/debug/vars"},
        RouteCase{"NoParamValue", "GET", "/transfers/show/", 404}),
    [](const auto& test_info) { return test_info.param.name; });

// The texts are std::string rather than const char* because one body is built at run time.
struct BodyCase {
  const char* name;
  std::string body;
  std::string error;
};

class BodyTest : public ApiTest, public ::testing::WithParamInterface<BodyCase> {};

// One status covers every case, the oversized body included, so a client tells them apart by the
// error text, which is compared in full.
TEST_P(BodyTest, BadCreateBodiesAnswer400) {
  auto result = Post("/transfers/create", GetParam().body);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 400);
  EXPECT_EQ(ParseBody(result)["error"], GetParam().error) << result->body;
}

// The query alone is 1,100,000 bytes, 51,424 over the limit of 1,048,576. The JSON around it is
// well formed, so size is the only reason to refuse the body as unreadable.
std::string Oversized() {
  Json definition = Definition("big");
  definition["source-info"]["source-query"] = std::string(1'100'000, 'x');
  return Json::array({definition}).dump();
}

// Positions count from 1: in [{"name" "x"}] the quote that opens the second string, where a colon
// was due, is character 10. A wrong type inside nested objects is named by its dotted path without
// the list index, while a wrong type of the outermost value has no field to name and gets a
// position.
INSTANTIATE_TEST_SUITE_P(
    ReadJson, BodyTest,
    ::testing::Values(
        BodyCase{"Empty", "", "body must not be empty"},
        BodyCase{"Malformed", "[{\"name\" \"x\"}]", "body contains badly-formed JSON (at character 10)"},
        BodyCase{"Truncated", "[{\"name\": \"x\"", "body contains badly-formed JSON"},
        BodyCase{"WrongFieldType", R"([{"keep-files": "yes"}])", "body contains incorrect JSON type for field \"keep-files\""},
        BodyCase{"WrongNestedType", R"([{"source-info": {"source-connection": {"port": "1"}}}])",
                 "body contains incorrect JSON type for field \"source-info.source-connection.port\""},
        BodyCase{"ObjectInsteadOfArray", R"({"name": "x"})", "body contains incorrect JSON type (at character 1)"},
        BodyCase{"UnknownKey", R"([{"name": "x", "id": "y"}])", "body contains unknown key \"id\""},
        BodyCase{"TwoValues", "[][]", "body must only contain a single JSON value"},
        BodyCase{"TooLarge", Oversized(), "body must not be larger than 1048576 bytes"}),
    [](const auto& test_info) { return test_info.param.name; });

// Blanks after a JSON value are legal, so padding "[]" to 1,048,576 bytes tests the size alone and
// fixes the limit as inclusive. An empty list is a valid create, answered with 201.
TEST_F(ApiTest, ABodyOfExactlyTheLimitIsRead) {
  std::string body = "[]";
  body.resize(1'048'576, ' ');
  auto result = Post("/transfers/create", body);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 201) << result->body;
}

TEST_F(ApiTest, CreateRegistersMaskedTransfersAndRunsThem) {
  auto result = Post("/transfers/create", Json::array({Definition("one"), Definition("two")}).dump());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 201) << result->body;
  EXPECT_EQ(result->get_header_value("Location"), "/transfers/list");
  EXPECT_EQ(result->body.find("secret"), std::string::npos);
  EXPECT_EQ(result->body.find("hunter2"), std::string::npos);
  const Json created = ParseBody(result)["transfers"];
  ASSERT_EQ(created.size(), 2u);
  // The answer has to say "queued" even though runs against a closed port end quickly; how a run
  // went is read from the show endpoint further down.
  for (const auto& [id, transfer] : created.items()) {
    EXPECT_EQ(transfer["id"], id);
    EXPECT_EQ(transfer["status"], "queued");
    for (const char* side : {"source-info", "target-info"}) {
      // The side is turned into a std::string for the comparison because two const char* values
      // would be compared by address, not by text.
      const Json& connection = transfer[side][side == std::string("source-info") ? "source-connection" : "target-connection"];
      // The definitions give no username or parameters, and the source has no password, yet all
      // four fields must read "***". The mask thus does not reveal which credentials were set.
      for (const char* field : {"connection-string", "username", "password", "parameters"}) {
        EXPECT_EQ(connection[field], "***") << side << " " << field;
      }
    }
  }

  // Both runs fail (nothing listens on port 1) and record why.
  ASSERT_TRUE(server_.WaitForRuns());
  // The ids come from the create answer, since the caller does not choose them.
  for (const auto& [id, ignored] : created.items()) {
    auto shown = client_->Get("/transfers/show/" + id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 200);
    const Json transfer = ParseBody(shown)["transfer"];
    EXPECT_EQ(transfer["status"], "error");
    // get_ptr returns null when the value is not a string, so a transfer without an error fails
    // the assertion below and is printed, where get would throw.
    const auto* error = transfer["error"].get_ptr<const std::string*>();
    ASSERT_NE(error, nullptr) << transfer;
    EXPECT_TRUE(error->starts_with("error running transfer " + id + " :: ")) << *error;
    EXPECT_EQ(shown->body.find("secret"), std::string::npos);

    // A finished transfer cannot be cancelled.
    auto cancelled = client_->Patch("/transfers/cancel/" + id);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 400);
    EXPECT_EQ(ParseBody(cancelled)["error"], "cannot cancel transfer with status of error");
  }
  // Neither kept its files, so their folders are gone.
  EXPECT_TRUE(std::filesystem::is_empty(server_.tmp_root()));
}

// SQL Server is opened through the driver manager with the connection string as it is; FreeTDS
// refuses a closed port, and the error says which side failed without the password.
TEST_F(ApiTest, ASqlServerSourceRunsAndItsConnectionFailureIsReported) {
  // The whole source connection is replaced, so nothing of the MySQL one remains, while the target
  // stays MySQL. The marker is "hunter3" to keep it apart from the target's "hunter2".
  Json definition = Definition("from sql server");
  definition["source-info"]["source-connection"] = {
      {"name", "sql1"},
      {"type", "mssql"},
      {"schema", "dbo"},
      {"connection-string", "Driver=FreeTDS;Server=127.0.0.1;Port=1;Database=d;UID=u;PWD=hunter3;TDS_Version=7.4"}};
  // The create is accepted because validation checks only the definition and opens no connection;
  // the closed port shows up in the run.
  auto result = Post("/transfers/create", Json::array({definition}).dump());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 201) << result->body;
  ASSERT_TRUE(server_.WaitForRuns());
  const std::string id = ParseBody(result)["transfers"].begin().key();
  auto shown = client_->Get("/transfers/show/" + id);
  ASSERT_TRUE(shown);
  const Json transfer = ParseBody(shown)["transfer"];
  EXPECT_EQ(transfer["status"], "error");
  // The parts between " :: " go from the outermost step to the innermost cause. Only the middle is
  // matched, because the start holds the id and the end is the driver's own text.
  EXPECT_THAT(transfer["error"].get<std::string>(),
              ::testing::HasSubstr(" :: error creating source system :: error opening mssql db :: "));
  EXPECT_EQ(shown->body.find("hunter3"), std::string::npos);
}

// A refused list starts nothing, so that a client can correct it and send it whole again. A list
// of one keeps the plain field keys; in a longer list each refusal names its definition.
TEST_F(ApiTest, AListWithAnInvalidDefinitionStartsNone) {
  // Two separate faults, to show that all refused fields are reported together and not just the
  // first. Since "db2" is no known dialect, no schema rule applies to it, and the type is the only
  // complaint about the source.
  Json invalid = Definition("bad");
  invalid["target-info"].erase("target-table");
  invalid["source-info"]["source-connection"]["type"] = "db2";
  // The type of this one is fine, but MySQL loads without a loader program, so asking for one is
  // refused. The empty name shows how a definition is labelled when it has none.
  Json nameless = Definition("");
  nameless["target-info"]["target-use-loader-program"] = true;

  struct Case {
    std::string label;
    Json definitions;
    Json errors;
  };
  // The number in a key is the position in the list, counted from 0: "bad" is second and appears
  // as "[1] bad: ", and the nameless one is third and appears as "[2]: ". The valid definition at
  // 0 adds no key.
  const Case cases[] = {
      {"one invalid", Json::array({invalid}),
       Json{{"source-type", "must be one of " + DialectTypeList()},
            {"target-table", "must be provided"}}},
      {"valid then invalid", Json::array({Definition("good"), invalid, nameless}),
       Json{{"[1] bad: source-type", "must be one of " + DialectTypeList()},
            {"[1] bad: target-table", "must be provided"},
            {"[2]: target-use-loader-program",
             "must not be provided for target type mysql, which loads without a loader program"}}},
  };
  // 422 means that the body could be read but its values are refused, as opposed to the 400 of an
  // unreadable body. The errors are compared as a whole object, so an extra one fails the test as
  // much as a missing one.
  for (const Case& c : cases) {
    auto result = Post("/transfers/create", c.definitions.dump());
    ASSERT_TRUE(result) << c.label;
    EXPECT_EQ(result->status, 422) << c.label;
    EXPECT_EQ(ParseBody(result)["error"], c.errors) << c.label;
  }

  // Waiting first means that a run started by mistake would have had time to leave its traces;
  // then no run may be unfinished and no transfer registered, "good" included.
  ASSERT_TRUE(server_.WaitForRuns());
  EXPECT_EQ(server_.runtime().background_runs.Unfinished(), 0u);
  auto listed = client_->Get("/transfers/list");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(ParseBody(listed)["transfers"].empty()) << listed->body;
  // The folders of the valid definitions went with the refused ones.
  EXPECT_TRUE(std::filesystem::is_empty(server_.tmp_root()));
}

TEST_F(ApiTest, ListFiltersByStatus) {
  // The transfers go straight into the registry, so their states and times are exact and no run
  // changes them while the queries are made.
  SafeTransferMap& registry = server_.runtime().registry;
  // Created an hour apart, the newest last: a at 10:00, b at 11:00, c at 12:00 UTC.
  int hour = 10;
  // Only the first entry names std::pair; the others take their type from it.
  for (const auto& [id, state] : {std::pair{"a", "running"}, {"b", "complete"}, {"c", "running"}}) {
    Transfer transfer;
    transfer.id = id;
    transfer.status = state;
    // The hours 10 to 12 have two digits, as the time format demands, so the text needs no padding
    // and the parsed result is used without a check.
    transfer.created_at = *ParseRfc3339(fmt::format("2026-12-18T{}:00:00Z", hour++));
    transfer.source_info.connection_info.password = "secret";
    registry.Set(id, transfer);
  }
  // Returns the ids in alphabetical order, because the JSON object sorts its keys. The expected
  // lists below therefore show which transfers were chosen, not the order of their creation. Each
  // successful answer is also searched for the stored password.
  const auto ids = [&](const std::string& query) {
    auto result = client_->Get("/transfers/list" + query);
    std::vector<std::string> found;
    if (!result || result->status != 200) {
      // ADD_FAILURE records the failure and goes on; an ASSERT would contain a plain return, which
      // does not compile in a lambda that returns a value.
      ADD_FAILURE() << (result ? result->body : "no answer");
      return found;
    }
    EXPECT_EQ(result->body.find("secret"), std::string::npos);
    const Json listed = ParseBody(result)["transfers"];
    for (const auto& [id, ignored] : listed.items()) found.push_back(id);
    return found;
  };
  EXPECT_EQ(ids(""), (std::vector<std::string>{"a", "b", "c"}));
  // An empty status counts as no filter, and when the parameter is repeated, as two lines below,
  // the first value is used.
  EXPECT_EQ(ids("?status="), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids("?status=running"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids("?status=complete&status=running"), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(ids("?status=error").empty());
  // A long history is read in pieces: the newest first, or what was created since a time.
  EXPECT_EQ(ids("?limit=2"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ids("?limit=5"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids("?status=running&limit=1"), (std::vector<std::string>{"c"}));
  // The bound is inclusive: "b" was created at exactly 11:00 and is listed.
  EXPECT_EQ(ids("?since=2026-12-18T11:00:00Z"), (std::vector<std::string>{"b", "c"}));
  // "%2B" is an encoded plus sign, since a bare one in a query can be read as a blank. 12:00 at
  // +01:00 is 11:00 UTC, so the result must equal that of the line above.
  EXPECT_EQ(ids("?since=2026-12-18T12:00:00%2B01:00"), (std::vector<std::string>{"b", "c"}));
  // Both conditions hold together: the time leaves "b" and "c", and the limit keeps the newer of
  // the two.
  EXPECT_EQ(ids("?since=2026-12-18T11:00:00Z&limit=1"), (std::vector<std::string>{"c"}));

  // Unlike an empty status, an empty limit is refused, and so is a number with anything after it.
  // Status names are case-sensitive. The messages are compared exactly, including the comma and
  // blank that end the one for the status.
  for (const auto& [query, key, message] :
       {std::tuple{"?status=RUNNING", "status",
                   "must be empty or one of: queued, running, cancelled, error, complete, "},
        {"?limit=0", "limit", "must be a whole number from 1"},
        {"?limit=-1", "limit", "must be a whole number from 1"},
        {"?limit=", "limit", "must be a whole number from 1"},
        {"?limit=2x", "limit", "must be a whole number from 1"},
        {"?since=yesterday", "since", "must be a time in RFC 3339 form, such as 2026-12-18T09:00:00Z"}}) {
    auto invalid = client_->Get(std::string("/transfers/list") + query);
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->status, 422) << query;
    EXPECT_EQ(ParseBody(invalid)["error"][key], message) << query;
  }
}

// Stands in for a run: once its transfer is cancelled, it winds down for a moment and stores how it
// ended, as the run does once everything it held is released.
std::thread FakeRunEnding(SafeTransferMap& registry, Transfer transfer, std::string_view ends_as) {
  // The transfer is captured by copy, but its stop token still shares the state of the caller's
  // stop source, so a cancel reaches this loop. The registry is captured by reference and ends_as
  // is only a view, so both must outlive the thread: callers join it before either goes away.
  return std::thread([&registry, transfer, ends_as] {
    while (!transfer.context.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The pause leaves a gap between the stop request and the final status, so a cancel endpoint
    // that answered at once would be caught still reporting "running".
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    registry.SetStatus(transfer.id, ends_as, transfer);
  });
}

TEST_F(ApiTest, ShowCancelAndClear) {
  SafeTransferMap& registry = server_.runtime().registry;
  Transfer running;
  running.id = "r1";
  running.status = "running";
  // The token must come from this transfer's own stop source. A default token never reports a
  // stop, and the fake run below would loop forever.
  running.context = running.cancel.get_token();
  running.target_info.connection_info.connection_string = "postgres://u:secret@h/db";
  registry.Set(running.id, running);
  // This one gets no token, as its cancel is refused because of its status.
  Transfer queued;
  queued.id = "q1";
  queued.status = "queued";
  registry.Set(queued.id, queued);

  for (const char* path : {"/transfers/show/nope", "/transfers/cancel/nope"}) {
    auto missing = std::string_view(path).find("show") != std::string_view::npos ? client_->Get(path)
                                                                                  : client_->Patch(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << path;
    EXPECT_EQ(ParseBody(missing)["error"], "the requested resource could not be found");
  }

  auto not_running = client_->Patch("/transfers/cancel/q1");
  ASSERT_TRUE(not_running);
  EXPECT_EQ(not_running->status, 400);
  EXPECT_EQ(ParseBody(not_running)["error"], "cannot cancel transfer with status of queued");

  // The fake run has to be going before the cancel is sent, because the request waits for the run
  // to end before it is answered.
  std::thread run = FakeRunEnding(registry, running, "cancelled");
  auto cancelled = client_->Patch("/transfers/cancel/r1");
  // Joined ahead of the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  run.join();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 200);
  EXPECT_EQ(ParseBody(cancelled)["transfer"]["status"], "cancelled");
  EXPECT_EQ(cancelled->body.find("secret"), std::string::npos);
  // This is the test's own copy of the token, so a stop seen here proves that the endpoint
  // signalled the shared state and did not merely change a status in the registry.
  EXPECT_TRUE(running.context.stop_requested());
  EXPECT_EQ(registry.Get("r1")->status, "cancelled");

  auto shown = client_->Get("/transfers/show/r1");
  ASSERT_TRUE(shown);
  EXPECT_EQ(ParseBody(shown)["transfer"]["status"], "cancelled");

  // The queued "q1" is still registered at this point, so the empty list afterwards shows that
  // clearing removes more than finished transfers.
  auto cleared = client_->Delete("/transfers/clear");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
  EXPECT_EQ(ParseBody(cleared), (Json{{"message", "all transfers cleaned"}}));
  auto listed = client_->Get("/transfers/list");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(ParseBody(listed)["transfers"].empty());
}

// The cancel answers what it achieved: the status shows only once the run has ended, and a run whose
// commit came before the cancel took effect is complete, not cancelled.
TEST_F(ApiTest, ACancelAnswersHowTheRunEnded) {
  struct Case {
    std::string ends_as;  // empty: the run does not end within the wait
    int answer_status;
    std::string answer;  // the answer's status field, or its error
  };
  const Case cases[] = {
      {"cancelled", 200, "cancelled"},
      {"complete", 400, "cannot cancel transfer with status of complete"},
      {"error", 400, "cannot cancel transfer with status of error"},
      {"", 202, "running"},
  };
  // The wait must be longer than the 200 ms a fake run takes to wind down, or the first three
  // cases would be answered with 202. The last case uses up the whole second, as no thread ever
  // ends its run.
  server_.context().cancel_answer_wait = std::chrono::milliseconds(1000);
  SafeTransferMap& registry = server_.runtime().registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ends_as);
    Transfer running;
    running.id = "run-" + c.ends_as;
    running.status = "running";
    running.context = running.cancel.get_token();
    registry.Set(running.id, running);
    std::thread run;
    // Without an ending no thread is started, and the transfer stays "running" in the registry.
    // That is also why the join below first asks whether there is anything to join.
    if (!c.ends_as.empty()) run = FakeRunEnding(registry, running, c.ends_as);
    auto answer = client_->Patch("/transfers/cancel/" + running.id);
    if (run.joinable()) run.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.answer_status);
    const Json body = ParseBody(answer);
    // A refusal carries its text in "error", while the 200 and 202 answers carry the transfer
    // itself.
    EXPECT_EQ(c.answer_status == 400 ? body["error"] : body["transfer"]["status"], c.answer) << body;
    // Holds for the 202 case as well: the answer came before the run ended, but the stop had been
    // requested.
    EXPECT_TRUE(running.context.stop_requested());
  }
}

TEST_F(ApiTest, AFailingHandlerAnswers500AndTheServerGoesOn) {
  auto failed = client_->Get("/test/fail");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->get_header_value("Connection"), "close");
  // The header was set before the exception, so its absence shows that the 500 answer does not
  // carry over what the handler had begun.
  EXPECT_FALSE(failed->has_header("X-Half-Done"));
  EXPECT_EQ(ParseBody(failed), (Json{{"error", "handler blew up"}}));

  // The failed answer closed its connection, so this request needs a new one and proves that the
  // server still accepts them.
  auto next = client_->Get("/healthcheck");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ApiTest, DebugVarsShowsTheCommandLineAndMemory) {
  auto result = client_->Get("/debug/vars");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  const Json vars = ParseBody(result);
  // A braced list of plain strings becomes a JSON array, whereas the doubly braced pairs used for
  // the error answers become an object.
  EXPECT_EQ(vars["cmdline"], (Json{"ravlen", "-port", "0"}));
  EXPECT_GT(vars["memstats"]["os_resident_bytes"], Json(0)) << vars;
  EXPECT_TRUE(vars["memstats"].contains("allocator_in_use_bytes")) << vars;
}

// With a token, only the health check answers without it; the rest wants exactly "Bearer <token>".
TEST(ApiTokenTest, EveryRouteButTheHealthCheckWantsTheToken) {
  const std::string token = "s3cret-t0ken";
  // This server is separate from the fixture's, which is started without a token. The empty first
  // argument means no extra routes.
  TestApiServer server({}, token);
  ASSERT_TRUE(server.ok());
  auto client = server.Client();
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> authorization;
    int status;
  };
  // The wrong token differs only in the case of its last letter, and the longer and shorter ones
  // share its beginning, so a comparison that ignored case or checked just a prefix would fail
  // here. An unknown path answers 401 without the token and 404 with it: the token is checked
  // first, so a caller without it cannot find out which paths exist.
  const Case cases[] = {
      {"no header", "/transfers/list", std::nullopt, 401},
      {"the token", "/transfers/list", "Bearer " + token, 200},
      {"a wrong token", "/transfers/list", "Bearer s3cret-t0keN", 401},
      {"a longer token", "/transfers/list", "Bearer " + token + "x", 401},
      {"a shorter token", "/transfers/list", "Bearer s3cret", 401},
      {"another scheme", "/transfers/list", "Basic " + token, 401},
      {"the bare token", "/transfers/list", token, 401},
      {"an empty bearer", "/transfers/list", "Bearer ", 401},
      {"the health check", "/healthcheck", std::nullopt, 200},
      // The page holds no data: it asks for the token itself and sends it with every call.
      {"the web page", "/", std::nullopt, 200},
      {"the web page's query", "/?x=1", std::nullopt, 200},
      {"the variables", "/debug/vars", std::nullopt, 401},
      {"the metrics", "/metrics", std::nullopt, 401},
      {"the metrics with the token", "/metrics", "Bearer " + token, 200},
      {"an unknown path", "/nowhere", std::nullopt, 401},
      {"an unknown path with the token", "/nowhere", "Bearer " + token, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    // The header is left out entirely when the case has none, which differs from sending an empty
    // one.
    if (c.authorization) headers.emplace("Authorization", *c.authorization);
    auto answer = client->Get(c.path, headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    // HTTP requires a 401 answer to name the expected scheme in WWW-Authenticate.
    if (c.status == 401) {
      EXPECT_EQ(ParseBody(answer), nlohmann::json({{"error", "invalid or missing authentication token"}}));
      EXPECT_EQ(answer->get_header_value("WWW-Authenticate"), "Bearer");
    }
  }
  // A create without the token starts nothing.
  auto created = client->Post("/transfers/create", "[]", "application/json");
  // The same "[]" body is accepted with 201 where no token is set, so the refusal here can only
  // come from the missing token.
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 401);
}

// The connection types the document offers are the registered dialects, in their order: a dialect
// added or removed shows here until the document says so too.
TEST_F(ApiTest, TheOpenApiDocumentOffersTheRegisteredTypes) {
  const nlohmann::json document = nlohmann::json::parse(api::OpenApiDocument());
  std::vector<std::string> registered;
  for (const DialectDescriptor* dialect : RegisteredDialects()) registered.emplace_back(dialect->type);
  // Vectors are compared element by element, so a different order fails as well as a missing type.
  EXPECT_EQ(document["components"]["schemas"]["ConnectionInfo"]["properties"]["type"]["enum"].get<std::vector<std::string>>(),
            registered);
}

// The served description names every route the router holds and nothing else, and its example
// create bodies are ones the create endpoint takes.
TEST_F(ApiTest, TheOpenApiDocumentDescribesEveryRouteAndItsExamplesAreAccepted) {
  auto served = client_->Get("/openapi.json");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->get_header_value("Content-Type"), "application/json");
  const nlohmann::json document = ParseBody(served);
  ASSERT_TRUE(document.is_object()) << served->body.substr(0, 200);
  EXPECT_EQ(document["openapi"], "3.0.3");

  // This second runtime and router serve no requests; the router is built only so that its route
  // table can be read.
  Runtime runtime;
  api::ApiContext context{.runtime = runtime};
  std::set<std::pair<std::string, std::string>> routed;
  // The pair is taken by value because both the method and the pattern are rewritten below.
  for (auto [method, pattern] : api::BuildRouter(context).Routes()) {
    // ":id" in the router is "{id}" in the document.
    for (size_t colon; (colon = pattern.find(':')) != std::string::npos;) {
      // A parameter runs to the next slash or to the end of the pattern. In "/transfers/show/:id"
      // the colon is at 16 and no slash follows, so end is the size, 19, and the result is
      // "/transfers/show/{id}". Each pass removes one colon, so the loop also handles patterns
      // with several parameters.
      const size_t end = std::min(pattern.find('/', colon), pattern.size());
      pattern = pattern.substr(0, colon) + "{" + pattern.substr(colon + 1, end - colon - 1) + "}" + pattern.substr(end);
    }
    // The document writes its method keys in lower case. The parameter is an unsigned char because
    // tolower is undefined for negative values other than EOF.
    std::ranges::transform(method, method.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    routed.emplace(method, pattern);
  }
  // Each key under a path is taken for a method, so an entry shared by a whole path, such as
  // "parameters", would make the comparison below fail.
  std::set<std::pair<std::string, std::string>> described;
  for (const auto& [path, operations] : document["paths"].items()) {
    for (const auto& [method, operation] : operations.items()) {
      described.emplace(method, path);
      EXPECT_TRUE(operation.contains("responses")) << method << " " << path;
    }
  }
  EXPECT_EQ(described, routed);

  const nlohmann::json& examples =
      document["paths"]["/transfers/create"]["post"]["requestBody"]["content"]["application/json"]["examples"];
  // Without this check an empty set of examples would pass, as the loop below would test nothing.
  ASSERT_FALSE(examples.empty());
  for (const auto& [name, example] : examples.items()) {
    SCOPED_TRACE(name);
    auto created = Post("/transfers/create", example["value"].dump());
    ASSERT_TRUE(created);
    // 201 says only that the example was accepted; whether its run succeeds is not looked at.
    EXPECT_EQ(created->status, 201) << created->body;
  }
}

// An option may have one dash or two, and its value may be the next argument or follow an equals
// sign; in "-target-parameters=a=b" everything after the first one is hidden. The plain
// "-password" and the connection's name stay readable, so the match is on particular option names
// and not on any that contain "password".
TEST(MaskedCommandLineTest, HidesConnectionSecrets) {
  EXPECT_EQ(api::MaskedCommandLine({"ravlen", "-port", "9000", "-source-password", "pw", "--target-username=u",
                                    "-target-connection-string", "postgres://u:pw@h/db", "-source-name", "src",
                                    "-target-parameters=a=b", "-password", "x"}),
            (std::vector<std::string>{"ravlen", "-port", "9000", "-source-password", "***", "--target-username=***",
                                      "-target-connection-string", "***", "-source-name", "src",
                                      "-target-parameters=***", "-password", "x"}));
}

// Bad bodies, oversized bodies and clients that hang up half-way must cost the server nothing
// lasting: it keeps answering, and holds no more threads than before (leaks show up under the
// address sanitizer).
TEST_F(ApiTest, SurvivesMalformedOversizedAndAbandonedRequests) {
  // One request is answered before the threads are counted, so that those the server needs for
  // ordinary work are already part of the baseline.
  ASSERT_TRUE(client_->Get("/healthcheck"));
  const int threads_before = ThreadCount();
  // 3 MiB is three times the body limit, so this must be refused for its size; parsed, it would be
  // an array nested three million deep.
  const std::string big(3 * 1024 * 1024, '[');
  // The rounds are repeated so that a thread lost in each one would add up to a clear difference
  // in the final count.
  for (int i = 0; i < 20; ++i) {
    auto malformed = Post("/transfers/create", "[{\"name\": ");
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->status, 400);
    auto oversized = Post("/transfers/create", big);
    ASSERT_TRUE(oversized);
    EXPECT_EQ(oversized->status, 400);

    const int port = server_.port();
    // The three abandoned requests stop at different stages: within the request line, within a
    // body that promised 5000 bytes, and after "zz", which is not a valid hexadecimal chunk size.
    SendRaw(port, "GET /healthch", /*close_early=*/true);
    SendRaw(port, "POST /transfers/create HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n[{\"na", true);
    SendRaw(port, "POST /transfers/create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true);
    const std::string garbage = SendRaw(port, "\x01\x02 nonsense\r\n\r\n");
    // Closing without a word and answering 400 are both acceptable for bytes that are not HTTP.
    EXPECT_TRUE(garbage.empty() || garbage.starts_with("HTTP/1.1 400")) << garbage;
    // A correct chunked body: a chunk of 2 bytes, "[]", then the chunk of size 0 that ends it. The
    // 201 shows that such bodies are read, and that the broken requests before it did no harm.
    const std::string chunked = SendRaw(
        port, "POST /transfers/create HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\n[]\r\n0\r\n\r\n");
    EXPECT_TRUE(chunked.starts_with("HTTP/1.1 201")) << chunked;
    // One bad round is enough to see the fault; going on would repeat the same failures and could
    // wait for a timeout in each round.
    if (HasFailure()) break;
  }
  auto health = client_->Get("/healthcheck");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The counts must be equal, so a single handler still waiting for the rest of an abandoned
  // request is enough to fail the test.
  EXPECT_EQ(ThreadCount(), threads_before);
}

}  // namespace
}  // namespace ravlen
