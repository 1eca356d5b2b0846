// Responses when jansson cannot allocate: error 1100, or the fixed body when even that fails.
#include "front/request.h"
#include "response/envelope.h"

#include "support/capture.h"
#include "support/failing_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

const std::string fixed_response =
    "Content-Type: application/json\r\nStatus: 500 Internal Server Error\r\n"
    "Content-Length: 118\r\n\r\n"
    R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error: Failed to generate specific error message"}})";

std::string with_headers(const char *status, const std::string &body)
{
    return std::string("Content-Type: application/json\r\nStatus: ") + status +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(AllocationFailure, ErrorWriterFallsBackToTheFixedBodyWithStatus500)
{
    failing_allocations all(-1);
    EXPECT_EQ(captured_stdout([] { send_api_error(api_error::invalid_json, "ctx"); }),
              fixed_response);
}

TEST(AllocationFailure, SuccessWriterFallsBackToTheFixedBodyWhenNothingCanBeAllocated)
{
    json_t *data = json_pack("{s:[]}", "streams");
    {
        failing_allocations all(-1);
        EXPECT_EQ(captured_stdout([&] { send_response("200 OK", data, "ctx", "m"); }),
                  fixed_response);
    }
    json_decref(data);
}

// Data whose text is far longer than the serialiser's first 256-byte buffer, mostly long keys,
// so that the buffer grows several times, on a key's text as well as on values and punctuation.
json_t *long_data()
{
    json_t *options = json_object();
    for (int i = 0; i < 40; i++) {
        const std::string key = "option-" + std::to_string(i) + std::string(40 + i % 7, 'k');
        (void)json_object_set_new(options, key.c_str(), json_string("v"));
    }
    return json_pack("{s:[{s:s, s:o}]}", "streams", "mime", "video/x-h264", "options", options);
}

// Fails each single allocation along a success response in turn: every run must still give
// one whole response, with a Content-Length that matches its body, and that response is the
// undisturbed one, error 1100 or the fixed body: never a text with a piece left out or a key
// written empty.
TEST(AllocationFailure, EveryFailurePointGivesOneWholeResponse)
{
    json_t *data = long_data();
    const std::string undisturbed =
        captured_stdout([&] { send_response("200 OK", data, "ctx", "getAllStreams"); });
    const std::string internal_error_with_context = with_headers(
        "500 Internal Server Error",
        R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error"}, "context": "ctx"})");
    const std::string internal_error = with_headers(
        "500 Internal Server Error",
        R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error"}})");
    bool saw_internal_error = false;
    bool saw_success = false;
    EXPECT_GT(undisturbed.size(), 2048u);
    for (long n = 1; n < 1000 && !saw_success; n++) {
        SCOPED_TRACE(n);
        std::string out;
        {
            failing_allocations one(n);
            out = captured_stdout([&] { send_response("200 OK", data, "ctx", "getAllStreams"); });
        }
        EXPECT_TRUE(out == undisturbed || out == internal_error_with_context ||
                    out == internal_error || out == fixed_response)
            << out;
        const size_t end = out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << out;
        const std::string body = out.substr(end + 4);
        EXPECT_NE(out.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos)
            << out;
        if (out.find("Status: 200 OK\r\n") != std::string::npos) {
            saw_success = true;
        } else {
            ASSERT_NE(out.find("Status: 500 Internal Server Error\r\n"), std::string::npos) << out;
            saw_internal_error |=
                body.find(R"("code": 1100, "message": "Internal error"}, "context")") !=
                std::string::npos;
        }
    }
    EXPECT_TRUE(saw_internal_error);
    EXPECT_TRUE(saw_success);
    json_decref(data);
}

TEST(AllocationFailure, SupportedVersionsWithoutItsListIsAnInternalError)
{
    int exit_status = -1;
    std::string out;
    {
        failing_allocations first(1); // the version array
        out = captured_stdout([&] {
            exit_status = dispatch_request({nullptr, "ctx", "getSupportedVersions"});
        });
    }
    EXPECT_NE(out.find("Status: 500 Internal Server Error\r\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find(
            R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error"}, "context": "ctx"})"),
        std::string::npos)
        << out;
    EXPECT_EQ(exit_status, 1);
}

} // namespace
