// The metrics program as a child process: CGI environment in, headers, body and syslog out.
#include "metrics/scrape_run.h"

#include "support/log_messages.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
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
    // As for the API's program: $STREAM_STATUS_CGI_WRAPPER (valgrind) runs in front of it.
    std::vector<std::string> argv;
    if (const char *wrapper = getenv("STREAM_STATUS_CGI_WRAPPER")) {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;)
            argv.push_back(word);
    }
    for (const std::string &word : target_command({STREAM_METRICS_CGI}))
        argv.push_back(word);
    cgi_response response;
    response.process = run_process(argv, env, "", timeout_ms * timeout_scale());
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
    const std::string prefix = "\nstream_status_collect_seconds ";
    const size_t at = body.rfind(prefix);
    if (at == std::string::npos)
        return body;
    const size_t value = at + prefix.size();
    const size_t end = body.find('\n', value);
    const std::string time = body.substr(value, end == std::string::npos ? end : end - value);
    const size_t point = time.find('.');
    // Digits, a point and six decimals, as the writer prints it; anything else stays as it is.
    if (point == std::string::npos || time.size() - point != 7 ||
        time.find_first_not_of("0123456789.") != std::string::npos)
        return body;
    return body.substr(0, value) + "T" + (end == std::string::npos ? "" : body.substr(end));
}
