// Every outcome of request intake, with a CGI library double that fails where a test says.
#include "front/fake_cgi.h"
#include "front/request.h"

#include "support/capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <syslog.h>
#include <unistd.h>

namespace
{

// One row pairs what the library double returns with what `serve_request` must then write and log.
// A null `log` means no log line at all, and `priority` is then not compared.
struct intake_case {
    const char *name;
    // The inner braces fill the members in order and the rest keep their defaults: {3} is read
    // code 3, parse code 0 and an empty but present body.
    fake_cgi_results cgi;
    const char *response; // the status line written, or NULL for no response at all
    int priority;         // of the one log line, or -1 for none
    const char *log;
};

// Parse rows start with 0 because parsing is reached only after a successful read. A failed read
// is expected at LOG_INFO, a failed parse at LOG_ERR.
const intake_case intake_cases[] = {
    {"read refuses the method",
     {3},
     "Status: 405 Method Not Allowed",
     LOG_INFO,
     "failed to read request, return code: 3"},
    {"read finds the body too large",
     {4},
     "Status: 413 Payload Too Large",
     LOG_INFO,
     "the content length of request is > 256"},
    {"read fails otherwise", {7}, nullptr, LOG_INFO, "failed to read request, return code: 7"},
    {"parse fails with code 3",
     {0, 3},
     "Status: 405 Method Not Allowed",
     LOG_ERR,
     "failed to parse request, return code: 3"},
    {"parse fails with code 4",
     {0, 4},
     "Status: 413 Payload Too Large",
     LOG_ERR,
     "failed to parse request, return code: 4"},
    {"parse fails otherwise",
     {0, 12},
     nullptr,
     LOG_ERR,
     "failed to parse request, return code: 12"},
    {"no body and no code", {0, 0, false}, nullptr, -1, nullptr},
    {"a body that is not JSON", {0, 0, true, "{"}, "Status: 400 Bad Request", -1, nullptr},
};

class Intake : public testing::Test
{
  protected:
    void SetUp() override
    {
        // A writable array, since mkstemp replaces the X's in place. Only the name is needed
        // afterwards, so the descriptor is closed at once.
        char path[] = "/tmp/stream-status-intake-log-XXXXXX";
        close(mkstemp(path));
        log_path = path;
        setenv("SYSLOG_CAPTURE_FILE", path, 1);
    }
    void TearDown() override { unlink(log_path.c_str()); }

    std::vector<std::string> take_log()
    {
        std::vector<std::string> lines;
        std::ifstream file(log_path);
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        std::ofstream emptied(log_path, std::ios::trunc); // opening it empties it
        return lines;
    }

    std::string log_path;
};

TEST_F(Intake, AnswersOnlyTheTransportRefusalsAndLogsEachFailureOnce)
{
    for (const intake_case &c : intake_cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole struct, so no result of the previous row survives.
        fake_cgi = c.cgi;
        int exit_status = -1;
        const std::string out = captured_stdout([&] { exit_status = serve_request(); });
        EXPECT_EQ(exit_status, 1);
        if (c.response == nullptr) {
            EXPECT_EQ(out, "");
        } else {
            // Including the line end makes the status match to its last character, not just as a
            // prefix.
            EXPECT_NE(out.find(std::string(c.response) + "\r\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("context"), std::string::npos) << out;
        }
        const std::vector<std::string> log = take_log();
        if (c.log == nullptr) {
            EXPECT_EQ(log, std::vector<std::string>{});
            continue;
        }
        // An assertion, because indexing an empty vector below would be undefined; its failure
        // also ends the remaining rows.
        ASSERT_EQ(log.size(), 1u);
        // A captured line is the numeric priority, a space and the message: LOG_INFO is 6, so the
        // first row expects "6 failed to read request, return code: 3".
        EXPECT_EQ(log[0], std::to_string(c.priority) + " " + c.log);
    }
}

struct nul_case {
    const char *name;
    // A std::string, because a plain C string would end at the NUL.
    std::string body;
    const char *content_length; // NULL: not set
    const char *status_line;
};

const std::string versions_call = R"({"method":"getSupportedVersions"})";
// The NUL is built by count, since appending the literal "\0" would add nothing. The call is 33
// bytes and this body 35, so the program sees 33 characters against an announced 35.
const std::string with_nul = versions_call + std::string(1, '\0') + "x";
// The table keeps pointers into these length strings, so they must be defined before it and live
// as long.
const std::string with_nul_length = std::to_string(with_nul.size());
const std::string plain_length = std::to_string(versions_call.size());

// The CGI library hands out the body as a string only: a NUL inside it shows as a text shorter
// than the length the library has checked. Without a length the body is the text up to the NUL.
const nul_case nul_cases[] = {
    {"a NUL inside the announced body", with_nul, with_nul_length.c_str(),
     "Status: 400 Bad Request"},
    {"no NUL", versions_call, plain_length.c_str(), "Status: 200 OK"},
    {"a NUL, no length announced", with_nul, nullptr, "Status: 200 OK"},
    {"a NUL, an empty length", with_nul, "", "Status: 200 OK"},
};

TEST_F(Intake, TellsANulInsideTheBodyFromTheAnnouncedLength)
{
    for (const nul_case &c : nul_cases) {
        SCOPED_TRACE(c.name);
        fake_cgi = {0, 0, true, c.body};
        // Unset and set-but-empty are separate cases, and both must skip the length comparison.
        c.content_length != nullptr ? setenv("CONTENT_LENGTH", c.content_length, 1)
                                    : unsetenv("CONTENT_LENGTH");
        const std::string out = captured_stdout([] { (void)serve_request(); });
        // Cleared before the checks so that no later row or test inherits a length.
        unsetenv("CONTENT_LENGTH");
        EXPECT_NE(out.find(std::string(c.status_line) + "\r\n"), std::string::npos) << out;
        if (std::string(c.status_line) != "Status: 200 OK") {
            EXPECT_NE(out.find("\"code\": 2101"), std::string::npos) << out;
        }
        // Neither answer may log; the call also empties the file for the next row.
        EXPECT_TRUE(take_log().empty());
    }
}

} // namespace
