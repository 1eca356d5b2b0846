// The metrics program as a child process: CGI environment in, headers, body and syslog out.
#include "metrics/scrape_run.h"

#include "support/log_messages.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <unistd.h>

#if !defined(STREAM_METRICS_CGI) || !defined(SYSLOG_SHIM)
#error "STREAM_METRICS_CGI and SYSLOG_SHIM must name the built binaries"
#endif

namespace
{

// Header lines up to the empty line, each ended by CRLF; the rest is the body.
void split_answer(cgi_response *response)
{
    std::istringstream out(response->process.out);
    for (std::string line; std::getline(out, line);) {
        if (line.empty() || line.back() != '\r')
            return;
        line.pop_back();
        if (line.empty()) {
            response->body.assign(std::istreambuf_iterator<char>(out), {});
            response->well_formed = true;
            return;
        }
        response->header_lines.push_back(line);
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            response->headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
}

} // namespace

cgi_response run_metrics(const std::string &method, const std::string &bus_address, int timeout_ms)
{
    char log_path[] = "/tmp/stream-metrics-log-XXXXXX";
    close(mkstemp(log_path));
    std::vector<std::string> env = {
        "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_PROTOCOL=HTTP/1.1",
        "SCRIPT_NAME=/metrics",
        "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address,
        std::string("LD_PRELOAD=") + SYSLOG_SHIM,
        std::string("SYSLOG_CAPTURE_FILE=") + log_path,
    };
    if (!method.empty())
        env.push_back("REQUEST_METHOD=" + method);
    for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "G_SLICE"}) {
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    cgi_response response;
    response.process =
        run_process(target_command({STREAM_METRICS_CGI}), env, "", timeout_ms * timeout_scale());
    split_answer(&response);
    std::ifstream log(log_path);
    response.log = parse_syslog_lines(
        std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()));
    unlink(log_path);
    return response;
}

std::map<std::string, std::string> samples_of(const std::string &body)
{
    std::map<std::string, std::string> samples;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos)
            continue;
        samples[line.substr(0, space)] = line.substr(space + 1);
    }
    return samples;
}

long family_sum(const std::string &body, const std::string &name)
{
    long sum = 0;
    for (const auto &sample : samples_of(body)) {
        if (sample.first.compare(0, name.size() + 1, name + "{") == 0 || sample.first == name)
            sum += atol(sample.second.c_str());
    }
    return sum;
}

std::string without_collect_time(const std::string &body)
{
    static const std::regex time_line("\nstream_status_collect_seconds [0-9]+\\.[0-9]{6}\n");
    return std::regex_replace(body, time_line, "\nstream_status_collect_seconds T\n");
}
