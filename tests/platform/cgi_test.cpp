// The CGI layer's request intake: admitted methods, body limits and CONTENT_LENGTH forms.
#include "cgi/cgi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

// Feeds the request reader through the process's real inputs, two environment variables and
// standard input, and checks the code it returns. Each test builds a cgi_environment first, then
// calls cgi_request_read_restricted() and, where the request is admitted, cgi_request_parse()
// before it looks at the data. Environment and descriptor 0 are shared by the whole process, so
// only one cgi_environment may be in force at a time. The response test needs none of this and
// captures standard output instead. Most cases run under the limit of 256 bytes set here.
const cgi_restrictions post_up_to_256 = {{CGI_METHOD_POST, 0, 256, 0}};

// Sets the CGI environment and puts `body` on standard input (through a pipe left open when
// `keep_open`, as a server that has not finished sending).
struct cgi_environment {
    // Member initialisers run before the constructor's body, so this copy is taken while
    // descriptor 0 is still the original input.
    int saved_stdin = dup(STDIN_FILENO);
    int writer = -1;

    cgi_environment(const char *method, const char *content_length, const std::string &body,
                    bool keep_open = false)
    {
        method ? setenv("REQUEST_METHOD", method, 1) : unsetenv("REQUEST_METHOD");
        content_length ? setenv("CONTENT_LENGTH", content_length, 1) : unsetenv("CONTENT_LENGTH");
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        // The whole body is written before anything reads the pipe, so it must fit the pipe's
        // buffer or this write blocks for good. The largest body used here is 5000 bytes.
        EXPECT_EQ(write(fds[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        // While a write end is open a reader that has drained the pipe blocks instead of seeing
        // the end of input, so the other branch must close it.
        if (keep_open)
            writer = fds[1];
        else
            close(fds[1]);
    }
    ~cgi_environment()
    {
        if (writer >= 0)
            close(writer);
        // Putting the saved input back also closes the pipe's read end, which descriptor 0 held.
        // The two variables keep their values, but the next constructor sets or unsets both.
        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
    }
};

struct intake_case {
    const char *name;
    const char *method;
    const char *content_length; // NULL: not set
    std::string body;
    // 0 when the body must come through unchanged, otherwise the exact error the read must return.
    int code;
};

// The long lengths catch a conversion that wraps: 18446744073709551616 cut to 64 bits, or
// 4294967296 cut to 32, would become 0 and pass under the limit of 256.
const intake_case intake_cases[] = {
    {"POST with its length", "POST", "2", "{}", 0},
    {"exactly the limit", "POST", "256", std::string(256, ' '), 0},
    {"over the limit", "POST", "257", std::string(257, ' '), CGI_ERROR_BODY_TOO_LARGE},
    {"over the limit, not sent", "POST", "100000", "", CGI_ERROR_BODY_TOO_LARGE},
    {"GET", "GET", nullptr, "", CGI_ERROR_METHOD_NOT_ADMITTED},
    {"HEAD", "HEAD", nullptr, "", CGI_ERROR_METHOD_NOT_ADMITTED},
    {"PUT with a body", "PUT", "2", "{}", CGI_ERROR_METHOD_NOT_ADMITTED},
    {"lower-case post", "post", "2", "{}", CGI_ERROR_METHOD_NOT_ADMITTED},
    {"no method at all", nullptr, "2", "{}", CGI_ERROR_METHOD_NOT_ADMITTED},
    {"no length: read to the end", "POST", nullptr, "{\"a\":1}", 0},
    {"empty length: read to the end", "POST", "", "{}", 0},
    {"no length, exactly the limit", "POST", nullptr, std::string(256, 'x'), 0},
    {"no length, over the limit", "POST", nullptr, std::string(257, 'x'), CGI_ERROR_BODY_TOO_LARGE},
    {"empty body", "POST", "0", "", 0},
    {"signed length", "POST", "+2", "{}", CGI_ERROR_BAD_CONTENT_LENGTH},
    {"negative length", "POST", "-1", "{}", CGI_ERROR_BAD_CONTENT_LENGTH},
    {"length with a space", "POST", "2 ", "{}", CGI_ERROR_BAD_CONTENT_LENGTH},
    {"hexadecimal length", "POST", "0x2", "{}", CGI_ERROR_BAD_CONTENT_LENGTH},
    // A length of digits alone is a length however long; one too large to hold is too large.
    {"the largest 64-bit length", "POST", "18446744073709551615", "{}", CGI_ERROR_BODY_TOO_LARGE},
    {"a length past 64 bits", "POST", "18446744073709551616", "{}", CGI_ERROR_BODY_TOO_LARGE},
    {"a length past 32 bits", "POST", "4294967296", "{}", CGI_ERROR_BODY_TOO_LARGE},
    {"a length of 23 digits", "POST", "99999999999999999999999", "{}", CGI_ERROR_BODY_TOO_LARGE},
    {"a length of 40 digits", "POST", "9999999999999999999999999999999999999999", "{}",
     CGI_ERROR_BODY_TOO_LARGE},
    {"leading zeros", "POST", "000000000000000000000000000002", "{}", 0},
    {"an exponent", "POST", "1e3", "{}", CGI_ERROR_BAD_CONTENT_LENGTH},
    {"shorter than announced", "POST", "10", "{}", CGI_ERROR_SHORT_BODY},
};

TEST(RequestIntake, AdmitsPostUnderTheLimitAndRefusesTheRest)
{
    for (const intake_case &c : intake_cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop so that its destructor restores standard input after every case,
        // including those that leave through continue.
        cgi_environment env(c.method, c.content_length, c.body);
        cgi_request *request = nullptr;
        EXPECT_EQ(cgi_request_read_restricted(&request, &post_up_to_256), c.code);
        if (c.code != 0) {
            EXPECT_EQ(request, nullptr);
            continue;
        }
        // Asserted rather than expected, because the comparison below reads the data of a parsed
        // request.
        ASSERT_EQ(cgi_request_parse(request), 0);
        // This string is built up to the first NUL, so the comparison also needs the data to be
        // terminated.
        EXPECT_EQ(std::string(cgi_request_get_data(request)), c.body);
    }
}

TEST(RequestIntake, KeepsABodyWithANulWholeAndTerminated)
{
    // The explicit 10 counts 7 bytes of object, the NUL and 2 more bytes; without it the string
    // would stop at the NUL.
    const std::string body("{\"a\":1}\0{}", 10);
    cgi_environment env("POST", "10", body);
    cgi_request *request = nullptr;
    ASSERT_EQ(cgi_request_read_restricted(&request, &post_up_to_256), 0);
    ASSERT_EQ(cgi_request_parse(request), 0);
    // Reads 11 bytes, one more than the body, to see the terminator that follows it.
    EXPECT_EQ(std::string(cgi_request_get_data(request), 11), body + '\0');
}

// Left unread, the rest of the body made a web server still writing it see a broken pipe and
// answer 502 instead of the program's 413.
TEST(RequestIntake, ReadsARefusedAnnouncedBodyToItsEndBeforeAnswering)
{
    cgi_environment env("POST", "5000", std::string(5000, 'x'));
    cgi_request *request = nullptr;
    EXPECT_EQ(cgi_request_read_restricted(&request, &post_up_to_256), CGI_ERROR_BODY_TOO_LARGE);
    char rest = 0;
    // The write end is already closed, so 0 here means end of input: all 5000 bytes were consumed,
    // not just the first 256.
    EXPECT_EQ(read(STDIN_FILENO, &rest, 1), 0);
}

TEST(RequestIntake, RefusesAnEndlessUnannouncedBodyWithoutWaitingForItsEnd)
{
    // 300 bytes pass the limit of 256 while the pipe stays open. A reader that waited for the end
    // would hang this test instead of failing it.
    cgi_environment env("POST", nullptr, std::string(300, 'x'), true);
    cgi_request *request = nullptr;
    EXPECT_EQ(cgi_request_read_restricted(&request, &post_up_to_256), CGI_ERROR_BODY_TOO_LARGE);
}

// With no limit, the largest length once made the body's buffer wrap around to a single byte.
TEST(RequestIntake, RefusesALengthThatCannotBeHeldWhenThereIsNoLimit)
{
    const cgi_restrictions post_unlimited = {{CGI_METHOD_POST, 0, 0, 0}};
    cgi_environment env("POST", std::to_string(SIZE_MAX).c_str(), std::string(64, 'x'));
    cgi_request *request = nullptr;
    EXPECT_EQ(cgi_request_read_restricted(&request, &post_unlimited), CGI_ERROR_BODY_TOO_LARGE);
    EXPECT_EQ(request, nullptr);
}

TEST(ResponseOutput, RefusesHeaderValuesHoldingALineBreak)
{
    const char *const values[] = {"200 OK\r\nSet-Cookie: x", "text/plain\nX: y", "a\rb"};
    for (const char *value : values) {
        SCOPED_TRACE(value);
        // The results are kept and checked only after the capture has ended, so that a failure
        // message is not itself captured as output.
        int status_result = 0;
        int type_result = 0;
        testing::internal::CaptureStdout();
        status_result = cgi_response_print_status(value);
        type_result = cgi_response_print_content_type(value);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_NE(status_result, 0);
        EXPECT_NE(type_result, 0);
    }
    // The counterpart to the refusals: a plain value is printed, with its line ending added.
    testing::internal::CaptureStdout();
    EXPECT_EQ(cgi_response_print_status("200 OK"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Status: 200 OK\r\n");
}

TEST(RequestIntake, RefusesUndefinedRestrictionWords)
{
    cgi_environment env("POST", "2", "{}");
    // Each of the two differs from the admitted restrictions in one word only, and the request
    // itself is one they would admit, so the refusal can come only from that word.
    const cgi_restrictions flagged = {{CGI_METHOD_POST, 1, 256, 0}};
    const cgi_restrictions reserved = {{CGI_METHOD_POST, 0, 256, 7}};
    cgi_request *request = nullptr;
    EXPECT_EQ(cgi_request_read_restricted(&request, &flagged), CGI_ERROR_BAD_RESTRICTIONS);
    EXPECT_EQ(cgi_request_read_restricted(&request, &reserved), CGI_ERROR_BAD_RESTRICTIONS);
}

TEST(RequestIntake, ParseRefusesARequestThatWasNotRead)
{
    EXPECT_NE(cgi_request_parse(nullptr), 0);
    EXPECT_EQ(cgi_request_get_data(nullptr), nullptr);
}

} // namespace
