// The built program run as a web server runs it: intake, parsing and dispatch, byte for byte.
#include "support/bus.h"
#include "support/cgi_run.h"
#include "support/log_messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <syslog.h>

namespace
{

using json_ptr = std::unique_ptr<json_t, decltype(&json_decref)>;

// Runs the built program as a child process on chosen CGI input and compares its exit status,
// headers, JSON body and log messages with what is expected. The main test hands each row of
// front_cases to run_cgi and the result to expect_response, which judges the answer piece by
// piece. A second table, log_cases, pairs failing requests with the single log message each must
// leave. The other tests compare body text directly, where spelling or layout matters, or demand
// an empty log. One test starts a private bus of its own; the rows that expect code 1100 rely on
// the program reaching no bus.
struct front_case {
    const char *name;
    cgi_call call;
    const char *status;  // NULL: no response at all
    int code;            // 0: a success envelope
    const char *context; // the context the response must carry, or NULL for none
    int exit_status;
};

// Both request strings must stay above front_cases. Objects in one source file are initialised in
// the order of their definitions, and the table's rows are built from these two, so moving them
// below it would fill rows from strings not yet constructed.
const std::string versions = request_body("", "getSupportedVersions", "v");
// Sits exactly on the size limit: the JSON text is 49 bytes long and 207 spaces follow it.
// Whitespace after a JSON value is legal, so the padding changes the length and not the meaning,
// and the rows add one more space to get 257 bytes. The text must stay shorter than 256 bytes, or
// the subtraction wraps around.
const std::string padded_256 = [] {
    std::string body = R"({"method":"getSupportedVersions","context":"pad"})";
    return body + std::string(256 - body.size(), ' ');
}();

// The third value of a call is false when no length is announced, and the fourth replaces the
// announced length with the given text. Limits are tested in pairs, 256 against 257 bytes, with
// and without a length. The length 18446744073709551616 is 2 to the power of 64, which would wrap
// to 0 in a 64-bit counter. Exit status 0 is expected just where the request gets as far as asking
// for the bus, even though the answer is then an error; an answered getSupportedVersions ends with
// 1.
const front_case front_cases[] = {
    {"GET is not admitted", {"", "GET", false}, "405 Method Not Allowed", 2107, nullptr, 1},
    {"PUT is not admitted", {versions, "PUT"}, "405 Method Not Allowed", 2107, nullptr, 1},
    {"257 bytes are too many, context or not",
     {padded_256 + " "},
     "413 Payload Too Large",
     2107,
     nullptr,
     1},
    {"exactly 256 bytes are read", {padded_256}, "200 OK", 0, "pad", 1},
    {"a chunked body without a length", {versions, "POST", false}, "200 OK", 0, "v", 1},
    {"a chunked body of exactly 256 bytes", {padded_256, "POST", false}, "200 OK", 0, "pad", 1},
    {"a chunked body of 257 bytes",
     {padded_256 + " ", "POST", false},
     "413 Payload Too Large",
     2107,
     nullptr,
     1},
    // All digits is a length, however large: a body too large, not a malformed length.
    {"a length past 64 bits",
     {versions, "POST", true, "18446744073709551616"},
     "413 Payload Too Large",
     2107,
     nullptr,
     1},
    {"a length of 23 digits",
     {versions, "POST", true, "99999999999999999999999"},
     "413 Payload Too Large",
     2107,
     nullptr,
     1},
    {"a malformed length gets no response",
     {versions, "POST", true, "12x"},
     nullptr,
     0,
     nullptr,
     1},
    {"a body shorter than announced gets no response",
     {versions, "POST", true, "100"},
     nullptr,
     0,
     nullptr,
     1},
    {"an empty body is not JSON", {""}, "400 Bad Request", 2101, nullptr, 1},
    {"not JSON, context unknown",
     {R"({"context":"c","method":)"},
     "400 Bad Request",
     2101,
     nullptr,
     1},
    {"text after the value",
     {R"({"method":"getSupportedVersions"} x)"},
     "400 Bad Request",
     2101,
     nullptr,
     1},
    {"an escaped NUL in a string",
     {R"({"method":"get\u0000"})"},
     "400 Bad Request",
     2101,
     nullptr,
     1},
    {"a lone high surrogate in a string",
     {R"({"context":"\ud800","method":"getSupportedVersions"})"},
     "400 Bad Request",
     2101,
     nullptr,
     1},
    {"a lone low surrogate in a string",
     {R"({"context":"\udc00x","method":"getSupportedVersions"})"},
     "400 Bad Request",
     2101,
     nullptr,
     1},
    {"a NUL byte in the body",
     {std::string(R"({"method":"getSupportedVersions"})") + '\0' + "x"},
     "400 Bad Request",
     2101,
     nullptr,
     1},
    {"a bare array", {"[1,2]"}, "400 Bad Request", 2103, nullptr, 1},
    {"a bare string", {R"("getAllStreams")"}, "400 Bad Request", 2103, nullptr, 1},
    {"a method that is a number",
     {R"({"context":"c","method":5})"},
     "400 Bad Request",
     2103,
     "c",
     1},
    {"no method, whatever the version",
     {R"({"apiVersion":"2.0","context":"c"})"},
     "400 Bad Request",
     2103,
     "c",
     1},
    {"a context that is a number",
     {R"({"context":7,"method":"getSupportedVersions"})"},
     "200 OK",
     0,
     nullptr,
     1},
    {"a version that is a number",
     {R"({"apiVersion":1.0,"method":"getAllStreams"})"},
     "400 Bad Request",
     2103,
     nullptr,
     1},
    {"a member given twice counts last",
     {R"({"method":"getAllStreams","method":"getSupportedVersions"})"},
     "200 OK",
     0,
     nullptr,
     1},
    {"version 1.0 with getSupportedVersions",
     {request_body("1.0", "getSupportedVersions", "c")},
     "200 OK",
     0,
     "c",
     1},
    {"version 1 with getSupportedVersions in capitals",
     {request_body("1", "GETSUPPORTEDVERSIONS")},
     "200 OK",
     0,
     nullptr,
     1},
    {"version 2.0 with getSupportedVersions",
     {request_body("2.0", "getSupportedVersions")},
     "200 OK",
     0,
     nullptr,
     1},
    {"version 2.0 with getAllStreams",
     {request_body("2.0", "getAllStreams", "c")},
     "400 Bad Request",
     2100,
     "c",
     1},
    {"no version with getAllStreams",
     {request_body("", "getAllStreams", "c")},
     "400 Bad Request",
     2103,
     "c",
     1},
    {"version 10.0 with getAllStreams, no system bus",
     {request_body("10.0", "getAllStreams")},
     "500 Internal Server Error",
     1100,
     nullptr,
     0},
    {"an unknown method under 1.0",
     {request_body("1.0", "nothing")},
     "400 Bad Request",
     2102,
     nullptr,
     1},
    {"an unknown method under 1.0 keeps the context",
     {request_body("1.0", "getStream", "c")},
     "400 Bad Request",
     2102,
     "c",
     1},
    {"getAllStreams without a system bus keeps the context",
     {request_body("1.0", "getAllStreams", "c")},
     "500 Internal Server Error",
     1100,
     "c",
     0},
};

// Has to return void, because ASSERT_TRUE and ASSERT_NE leave the function with a plain return.
// They end this function alone, so the calling loop still checks the log of the same run and goes
// on to the next row.
void expect_response(const front_case &c, const cgi_response &r)
{
    EXPECT_FALSE(r.process.timed_out);
    EXPECT_EQ(r.process.exit_status, c.exit_status);
    // With no response expected, standard output must be completely empty; even a lone header
    // would fail the row. Nothing is left to parse, so the check stops here.
    if (c.status == nullptr) {
        EXPECT_EQ(r.process.out, "");
        return;
    }
    // The header and body checks below mean nothing if the output could not be split into those
    // two parts, so a malformed response ends the check and prints the raw output.
    ASSERT_TRUE(r.well_formed) << r.process.out;
    // A 405 names the allowed method right after its status; every other answer has three fields.
    std::vector<std::string> expected_headers = {"Content-Type: application/json",
                                                 std::string("Status: ") + c.status};
    if (std::string(c.status) == "405 Method Not Allowed")
        expected_headers.push_back("Allow: POST");
    // The expected length comes from the body actually received, so the row proves that header and
    // body agree. The lists are compared whole and in order: Content-Length has to be added last,
    // after a possible Allow, and an extra header fails too.
    expected_headers.push_back("Content-Length: " + std::to_string(r.body.size()));
    EXPECT_EQ(r.header_lines, expected_headers) << r.process.out;
    // The smart pointer holds the reference to the parsed answer and drops it on return. The
    // values fetched from it below are borrowed and must not be released separately.
    json_ptr body(parse_body(r), json_decref);
    ASSERT_NE(body, nullptr) << r.body;
    EXPECT_STREQ(json_string_value(json_object_get(body.get(), "apiVersion")), "1.0");
    // Jansson's getters accept NULL: without an error member the inner lookup gives NULL, the
    // outer one NULL again, and the integer reads as 0. That is why code 0 in a row can stand for
    // success.
    const json_int_t code =
        json_integer_value(json_object_get(json_object_get(body.get(), "error"), "code"));
    EXPECT_EQ(code, c.code) << r.body;
    // Ties the two envelope forms together: data must be present when the code is 0 and absent
    // when it is anything else.
    EXPECT_EQ(json_object_get(body.get(), "data") != nullptr, c.code == 0) << r.body;
    // Reads as NULL when the member is absent or is no string, which is what rows with a null
    // context expect. EXPECT_STREQ copes with a NULL here and reports a failure instead of
    // crashing.
    const char *context = json_string_value(json_object_get(body.get(), "context"));
    if (c.context != nullptr)
        EXPECT_STREQ(context, c.context) << r.body;
    else
        EXPECT_EQ(context, nullptr) << r.body;
}

TEST(CgiProgram, AnswersEachRequestAsDocumented)
{
    for (const front_case &c : front_cases) {
        // Adds the row's name to any failure below, including those raised inside the helpers;
        // otherwise the rows could not be told apart.
        SCOPED_TRACE(c.name);
        const cgi_response r = run_cgi(c.call);
        expect_response(c, r);
        expect_program_messages(r.log);
    }
}

TEST(CgiProgram, EchoesAnEmptyContext)
{
    const cgi_response r = run_cgi({R"({"context":"","method":"getSupportedVersions"})"});
    // Searches the raw text, so that a context sent as an empty string is seen to come back as one
    // and not to be dropped. The comma shows that another member follows it.
    EXPECT_NE(r.body.find("\"context\": \"\","), std::string::npos) << r.body;
}

TEST(CgiProgram, EchoesTheMethodInTheLetterCaseSent)
{
    // A bus where nobody owns the service's name: nothing streams, an empty list.
    private_bus bus;
    ASSERT_TRUE(start_private_bus(&bus));
    cgi_call call{request_body("1.0", "GETALLSTREAMS", "x")};
    // Without this address the program would look for a bus elsewhere and answer with an error, as
    // the 1100 rows of front_cases do.
    call.bus_address = bus.address;
    const cgi_response r = run_cgi(call);
    // The program has finished and its output is held in r, so the bus can go before the
    // comparisons start.
    stop_private_bus(&bus);
    EXPECT_EQ(r.process.exit_status, 0);
    // The method is matched without regard to case but echoed as sent. The whole body is compared,
    // which also fixes the member order, the two-space indentation and the absence of a final line
    // break.
    EXPECT_EQ(r.body,
              "{\n  \"apiVersion\": \"1.0\",\n  \"context\": \"x\",\n"
              "  \"method\": \"GETALLSTREAMS\",\n  \"data\": {\n    \"streams\": []\n  }\n}");
}

TEST(CgiProgram, AnswersSupportedVersionsWithTheList)
{
    const cgi_response r = run_cgi({request_body("", "getSupportedVersions")});
    // No context was sent, so the member is missing altogether, not null or empty.
    EXPECT_EQ(r.body, "{\n  \"apiVersion\": \"1.0\",\n  \"method\": \"getSupportedVersions\",\n"
                      "  \"data\": {\n    \"apiVersions\": [\n      \"1.0\"\n    ]\n  }\n}");
}

struct log_case {
    const char *name;
    cgi_call call;
    int priority;
    const char *message;
};

// Failures of the request itself are logged at LOG_INFO, the missing bus at LOG_ERR. The length
// rows separate two outcomes: 23 digits are still a number and count as too large, while "-1" and
// "1e3" are malformed. A parser built on strtoul would accept the first of those two and read the
// second as 1.
const log_case log_cases[] = {
    {"method not admitted",
     {"", "DELETE", false},
     LOG_INFO,
     "failed to read request, return code: 3"},
    {"body too large", {std::string(300, ' ')}, LOG_INFO, "the content length of request is > 256"},
    {"malformed length",
     {"{}", "POST", true, "two"},
     LOG_INFO,
     "failed to read request, return code: 5"},
    {"a length too large to hold",
     {"{}", "POST", true, "99999999999999999999999"},
     LOG_INFO,
     "the content length of request is > 256"},
    {"a negative length",
     {"{}", "POST", true, "-1"},
     LOG_INFO,
     "failed to read request, return code: 5"},
    {"a length with an exponent",
     {"{}", "POST", true, "1e3"},
     LOG_INFO,
     "failed to read request, return code: 5"},
    {"no bus for getAllStreams",
     {request_body("1.0", "getAllStreams")},
     LOG_ERR,
     "failed to get d-bus connection"},
};

TEST(CgiProgram, LogsIntakeFailuresAtTheirPriorities)
{
    for (const log_case &c : log_cases) {
        SCOPED_TRACE(c.name);
        const cgi_response r = run_cgi(c.call);
        // Demands exactly one message and also guards the indexing below. Being an assertion, it
        // ends the whole test, so the rows after a failing one are not run.
        ASSERT_EQ(r.log.size(), 1u);
        EXPECT_EQ(r.log[0].priority, c.priority);
        EXPECT_EQ(r.log[0].message, c.message);
    }
}

TEST(CgiProgram, LogsNothingForAnsweredRequests)
{
    // A body that arrives intact but does not parse is answered with an error and leaves no log
    // entry, unlike the intake failures above.
    EXPECT_TRUE(logged_nothing(run_cgi({"not json"})));
    EXPECT_TRUE(logged_nothing(run_cgi({request_body("", "getSupportedVersions")})));
}

} // namespace
