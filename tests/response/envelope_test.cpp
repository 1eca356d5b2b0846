// The exact bytes of the success and error responses.
#include "response/envelope.h"

#include "support/capture.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

using json_ptr = std::unique_ptr<json_t, decltype(&json_decref)>;

// `extra` is a header line of its own that goes right after the status.
std::string response(const char *status, const std::string &body, const std::string &extra = "")
{
    // The length counts bytes, not characters: a body of {"a":"é"} has 9 characters but needs a
    // Content-Length of 10. Status and extra are inserted as they are, so extra must bring its own
    // CRLF or it would run into the Content-Length header.
    return std::string("Content-Type: application/json\r\nStatus: ") + status + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The returned pointer holds the sole reference and drops it through json_decref; the refcount
// test below relies on that count starting at 1.
json_ptr streams_data()
{
    // The inner {} of the format takes no argument, so the argument list ends with the key
    // "options".
    return json_ptr(
        json_pack("{s:[{s:s, s:i, s:{}}]}", "streams", "direction", "outgoing", "id", 7, "options"),
        json_decref);
}

TEST(SuccessEnvelope, IsIndentedByTwoSpacesWithMembersInOrder)
{
    json_ptr data = streams_data();
    const std::string out =
        captured_stdout([&] { send_response("200 OK", data.get(), "ctx", "getAllStreams"); });
    // The whole output is compared, headers included, so a change in spacing, member order or a
    // newline after the last brace fails here. The empty options object stays on one line as {}.
    EXPECT_EQ(out, response("200 OK", R"({
  "apiVersion": "1.0",
  "context": "ctx",
  "method": "getAllStreams",
  "data": {
    "streams": [
      {
        "direction": "outgoing",
        "id": 7,
        "options": {}
      }
    ]
  }
})"));
}

TEST(SuccessEnvelope, LeavesOutAMissingContextAndEchoesAnEmptyOne)
{
    json_ptr data(json_pack("{s:[]}", "apiVersions"), json_decref);
    // The same data object serves both calls, so the first must leave it intact for the second.
    EXPECT_EQ(captured_stdout([&] { send_response("200 OK", data.get(), nullptr, "m"); }),
              response("200 OK", "{\n  \"apiVersion\": \"1.0\",\n  \"method\": \"m\",\n"
                                 "  \"data\": {\n    \"apiVersions\": []\n  }\n}"));
    EXPECT_EQ(captured_stdout([&] { send_response("200 OK", data.get(), "", "m"); }),
              response("200 OK", "{\n  \"apiVersion\": \"1.0\",\n  \"context\": \"\",\n"
                                 "  \"method\": \"m\",\n  \"data\": {\n    \"apiVersions\": []\n"
                                 "  }\n}"));
}

TEST(SuccessEnvelope, LeavesTheDataToTheCaller)
{
    json_ptr data = streams_data();
    (void)captured_stdout([&] { send_response("200 OK", data.get(), nullptr, "m"); });
    // A count of 2 would mean that the writer kept a reference; one release too many would have
    // freed data that this test still owns.
    EXPECT_EQ(data->refcount, 1u);
}

TEST(SuccessEnvelope, TurnsNullDataIntoInternalError)
{
    // The status passed in is dropped along with the method: the output is the one-line error
    // form, which keeps just the context.
    EXPECT_EQ(
        captured_stdout([] { send_response("200 OK", nullptr, "ctx", "getAllStreams"); }),
        response(
            "500 Internal Server Error",
            R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error"}, "context": "ctx"})"));
}

TEST(SuccessEnvelope, WritesTextOutsideAsciiAsUtf8AndSlashesPlain)
{
    json_ptr data(json_pack("{s:s}", "path", "/média/1"), json_decref);
    const std::string out =
        captured_stdout([&] { send_response("200 OK", data.get(), nullptr, "m"); });
    EXPECT_NE(out.find("\"path\": \"/média/1\""), std::string::npos) << out;
}

struct error_case {
    api_error error;
    // Null leaves the member out, while an empty string is written as "context": "".
    const char *context;
    const char *status;
    const char *body;
    const char *extra_header = ""; // with its CRLF
};

// The last two rows share code 2107 and its message, so the status line and the Allow header are
// what tell them apart.
const error_case error_cases[] = {
    {api_error::internal, nullptr, "500 Internal Server Error",
     R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error"}})"},
    {api_error::version_not_supported, "c", "400 Bad Request",
     R"({"apiVersion": "1.0", "error": {"code": 2100, "message": "API version not supported"}, "context": "c"})"},
    {api_error::invalid_json, nullptr, "400 Bad Request",
     R"({"apiVersion": "1.0", "error": {"code": 2101, "message": "Invalid JSON"}})"},
    {api_error::method_not_supported, "", "400 Bad Request",
     R"({"apiVersion": "1.0", "error": {"code": 2102, "message": "Method not supported"}, "context": ""})"},
    {api_error::parameter_missing, "c", "400 Bad Request",
     R"({"apiVersion": "1.0", "error": {"code": 2103, "message": "Required parameter missing"}, "context": "c"})"},
    {api_error::payload_too_large, nullptr, "413 Payload Too Large",
     R"({"apiVersion": "1.0", "error": {"code": 2107, "message": "Transport Level Error"}})"},
    {api_error::method_not_allowed, nullptr, "405 Method Not Allowed",
     R"({"apiVersion": "1.0", "error": {"code": 2107, "message": "Transport Level Error"}})",
     "Allow: POST\r\n"},
};

TEST(ErrorEnvelope, IsOneLineWithTheContextAfterTheError)
{
    for (const error_case &c : error_cases) {
        SCOPED_TRACE(c.body);
        // An empty extra_header adds nothing between the status and the length, so rows without
        // one need no branch.
        EXPECT_EQ(captured_stdout([&] { send_api_error(c.error, c.context); }),
                  response(c.status, c.body, c.extra_header));
    }
}

} // namespace
