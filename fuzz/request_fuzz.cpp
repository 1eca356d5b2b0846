// Fuzzes the request road in process: CGI environment and body bytes through intake, parsing,
// dispatch and the envelope writers, with no bus. Aborts on any answer that breaks the contract.
#include "front/request.h"

#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

// Input byte 0 picks the request method; nullptr leaves REQUEST_METHOD unset.
constexpr const char *methods[] = {"POST", "GET", "PUT", "post", "", nullptr, "DELETE", "HEAD"};

// Input byte 1 picks how CONTENT_LENGTH announces the body (byte 2 is the extra operand).
enum class length_mode { exact, absent, longer, shorter, malformed, empty, count };

// Lengths that are not numbers, and one of digits alone too large to hold, which is a length all
// the same: a body too large.
constexpr const char *malformed_lengths[] = {
    "-1", "12a", " 5", "0x10", "+3", "184467440737095516160", "1e2", "٣"};

int saved_stdout = -1;
int captured = -1;

[[noreturn]] void fail(const char *why, const std::string &out)
{
    fprintf(stderr, "request_fuzz: %s\n--- output ---\n%s\n---\n", why, out.c_str());
    abort();
}

void set_or_unset(const char *name, const char *value)
{
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Puts `body` on standard input through a pipe (bodies are kept under a pipe's capacity).
void feed_stdin(const std::string &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    if (!body.empty() && write(fds[1], body.data(), body.size()) != ssize_t(body.size()))
        abort();
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
}

// Runs one request with standard output captured; returns the exit status.
int serve_captured(std::string *out)
{
    (void)ftruncate(captured, 0);
    (void)lseek(captured, 0, SEEK_SET);
    fflush(stdout);
    dup2(captured, STDOUT_FILENO);
    const int status = serve_request();
    fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    const off_t length = lseek(captured, 0, SEEK_END);
    out->assign(static_cast<size_t>(length), '\0');
    if (length > 0 && pread(captured, &(*out)[0], out->size(), 0) != length)
        abort();
    return status;
}

// The expected status line of an error code.
const char *status_of(json_int_t code, bool post)
{
    switch (code) {
    case 1100:
        return "500 Internal Server Error";
    case 2107:
        return post ? "413 Payload Too Large" : "405 Method Not Allowed";
    case 2100:
    case 2101:
    case 2102:
    case 2103:
        return "400 Bad Request";
    default:
        return nullptr;
    }
}

void check_answer(const std::string &out, int exit_status, bool post)
{
    const std::string prefix = "Content-Type: application/json\r\nStatus: ";
    if (out.compare(0, prefix.size(), prefix) != 0)
        fail("no header block", out);
    const size_t status_end = out.find("\r\n", prefix.size());
    const std::string status = out.substr(prefix.size(), status_end - prefix.size());
    const size_t head_end = out.find("\r\n\r\n");
    if (status_end == std::string::npos || head_end == std::string::npos)
        fail("headers not ended", out);
    const std::string body = out.substr(head_end + 4);
    // A 405 names the allowed method right after its status; no other answer has more fields.
    const std::string allow = status == "405 Method Not Allowed" ? "\r\nAllow: POST" : "";
    if (out.compare(status_end, std::string::npos,
                    allow + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                        body) != 0)
        fail("Content-Length does not match the body", out);

    json_t *answer = json_loadb(body.data(), body.size(), 0, nullptr);
    const char *version = json_string_value(json_object_get(answer, "apiVersion"));
    if (version == nullptr || strcmp(version, "1.0") != 0)
        fail("the body is not an envelope", out);
    json_t *error = json_object_get(answer, "error");
    if (error != nullptr) {
        const json_int_t code = json_integer_value(json_object_get(error, "code"));
        const char *expected = status_of(code, post);
        // Without a bus "getAllStreams" is error 1100, and still exits 0 as a dispatched call.
        const bool exit_agrees = exit_status == 1 || (code == 1100 && exit_status == 0);
        if (expected == nullptr || status != expected || !exit_agrees)
            fail("error code, status line and exit status disagree", out);
        if (!post && code != 2107)
            fail("a request that is not a POST must get 2107", out);
    } else {
        const char *method = json_string_value(json_object_get(answer, "method"));
        json_t *data = json_object_get(answer, "data");
        if (status != "200 OK" || method == nullptr || !json_is_object(data))
            fail("a success answer without its members", out);
        const bool all_streams = strcasecmp(method, "getAllStreams") == 0;
        if (exit_status != (all_streams ? 0 : 1))
            fail("exit status does not follow the method", out);
        // With no bus there is nothing to read, so nothing may be reported.
        if (all_streams && json_array_size(json_object_get(data, "streams")) != 0)
            fail("streams reported without a bus", out);
    }
    json_decref(answer);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/stream-status-fuzz-bus", 1);
    saved_stdout = dup(STDOUT_FILENO);
    captured = memfd_create("request_fuzz_stdout", 0);
    if (saved_stdout < 0 || captured < 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 60000)
        return 0;
    const char *method = methods[data[0] % (sizeof methods / sizeof methods[0])];
    const auto mode = static_cast<length_mode>(data[1] % static_cast<int>(length_mode::count));
    const uint8_t operand = data[2];
    const std::string body(reinterpret_cast<const char *>(data) + 3, size - 3);

    std::string announced = std::to_string(body.size());
    switch (mode) {
    case length_mode::exact:
        break;
    case length_mode::absent:
        announced.clear();
        break;
    case length_mode::longer:
        announced = std::to_string(body.size() + 1 + operand);
        break;
    case length_mode::shorter:
        announced = std::to_string(operand < body.size() ? body.size() - operand : 0);
        break;
    case length_mode::malformed:
        announced = malformed_lengths[operand % (sizeof malformed_lengths / sizeof(char *))];
        break;
    case length_mode::empty:
    case length_mode::count:
        announced = "";
        break;
    }
    set_or_unset("REQUEST_METHOD", method);
    set_or_unset("CONTENT_LENGTH", mode == length_mode::absent ? nullptr : announced.c_str());
    feed_stdin(body);

    std::string out;
    const int exit_status = serve_captured(&out);
    const bool post = method != nullptr && strcmp(method, "POST") == 0;
    // A malformed or unmet CONTENT_LENGTH is answered by the web server, not by the program.
    const bool digits_only = announced.find_first_not_of("0123456789") == std::string::npos;
    const bool no_answer_allowed =
        post && (mode == length_mode::longer || (mode == length_mode::malformed && !digits_only));
    if (out.empty() && no_answer_allowed && exit_status == 1)
        return 0;
    check_answer(out, exit_status, post);
    return 0;
}
