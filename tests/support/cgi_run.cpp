// The CGI program as a child process: environment, body on stdin, response and syslog captured.
#include "support/cgi_run.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#if !defined(STREAM_STATUS_CGI) || !defined(SYSLOG_SHIM)
#error "STREAM_STATUS_CGI and SYSLOG_SHIM must name the built binaries"
#endif

namespace
{

// Walks the output one CRLF at a time and stops at the first empty line. "Status: 200
// OK\r\n\r\n{}" gives a line ending at 14, then an empty one at 16, so the body starts at 18. On
// an early return well_formed stays false and the body stays empty, but the header lines read so
// far are kept.
void split_response(cgi_response *response)
{
    const std::string &out = response->process.out;
    size_t start = 0;
    for (;;) {
        const size_t end = out.find("\r\n", start);
        if (end == std::string::npos)
            return; // no empty line: not well formed
        if (end == start) {
            response->body = out.substr(end + 2);
            response->well_formed = true;
            return;
        }
        const std::string line = out.substr(start, end - start);
        // A bare LF inside the line means that some header was ended without its CR.
        if (line.find('\n') != std::string::npos)
            return;
        response->header_lines.push_back(line);
        // A line without ": " is kept in header_lines only. When a name repeats, the map holds the
        // last value, while header_lines holds every one.
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            response->headers[line.substr(0, colon)] = line.substr(colon + 2);
        start = end + 2;
    }
}

std::vector<syslog_line> read_log(const std::string &path)
{
    std::vector<syslog_line> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // Splits at the first space, so the message may hold further spaces: "3 no bus" becomes
        // priority 3 and "no bus".
        const size_t space = line.find(' ');
        lines.push_back({atoi(line.substr(0, space).c_str()), line.substr(space + 1)});
    }
    return lines;
}

} // namespace

cgi_response run_cgi(const cgi_call &call)
{
    char log_path[] = "/tmp/stream-status-log-XXXXXX";
    // Only the name is needed: the child gets it through SYSLOG_CAPTURE_FILE, and read_log opens
    // it again by path.
    const int log_fd = mkstemp(log_path);
    close(log_fd);

    // This is the child's whole environment. run_process passes nothing else on, so a variable the
    // child needs from the test's own must be added here.
    std::vector<std::string> env = {
        "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_PROTOCOL=HTTP/1.1",
        "SCRIPT_NAME=" + call.script_name,
        "DBUS_SYSTEM_BUS_ADDRESS=" + call.bus_address,
        std::string("LD_PRELOAD=") + SYSLOG_SHIM,
        std::string("SYSLOG_CAPTURE_FILE=") + log_path,
    };
    if (!call.content_type.empty())
        env.push_back("CONTENT_TYPE=" + call.content_type);
    if (!call.method.empty())
        env.push_back("REQUEST_METHOD=" + call.method);
    // An explicit content_length wins even over announce_length = false, which lets a test
    // announce a length that differs from the body's.
    if (!call.content_length.empty())
        env.push_back("CONTENT_LENGTH=" + call.content_length);
    else if (call.announce_length)
        env.push_back("CONTENT_LENGTH=" + std::to_string(call.body.size()));

    // Appended, not merged: an entry that repeats a name from above leaves both in the
    // environment.
    env.insert(env.end(), call.environment.begin(), call.environment.end());
    for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "G_SLICE"}) {
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    std::vector<std::string> argv;
    if (const char *wrapper = getenv("STREAM_STATUS_CGI_WRAPPER")) {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;)
            argv.push_back(word);
    }
    // A wrapper (valgrind) runs natively; only the program itself may need the emulator.
    const std::string program = call.program.empty() ? STREAM_STATUS_CGI : call.program;
    // The final order is wrapper, emulator, program.
    for (const std::string &word : target_command({program}))
        argv.push_back(word);

    cgi_response response;
    response.process = run_process(argv, env, call.body, call.timeout_ms * timeout_scale());
    split_response(&response);
    // run_process has reaped the child by now, so its log is complete; the file must be read
    // before it is unlinked.
    response.log = read_log(log_path);
    unlink(log_path);
    return response;
}

json_t *parse_body(const cgi_response &response)
{
    return json_loadb(response.body.data(), response.body.size(), 0, nullptr);
}

std::string request_body(const std::string &api_version, const std::string &method,
                         const std::string &context)
{
    // The object takes over each string set with json_object_set_new, so releasing `request`
    // releases them all.
    json_t *request = json_object();
    if (!api_version.empty())
        json_object_set_new(request, "apiVersion", json_string(api_version.c_str()));
    if (!context.empty())
        json_object_set_new(request, "context", json_string(context.c_str()));
    if (!method.empty())
        json_object_set_new(request, "method", json_string(method.c_str()));
    // The caller of json_dumps owns the text, hence the copy into a std::string before free.
    char *text = json_dumps(request, JSON_COMPACT);
    std::string body(text);
    free(text);
    json_decref(request);
    return body;
}
