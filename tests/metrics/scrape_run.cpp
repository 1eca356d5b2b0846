// The metrics program as a child process: CGI environment in, headers, body and syslog out.
#include "metrics/scrape_run.h"

#include <cstdlib>
#include <sstream>

#if !defined(STREAM_METRICS_CGI)
#error "STREAM_METRICS_CGI must name the built binary"
#endif

// Runs the metrics binary through run_cgi() as a request without a body, and takes apart the
// exposition text that comes back. samples_of() turns that text into a map from series to value,
// and family_sum() adds up over the same map. without_collect_time() works on the raw text
// instead, so that two bodies can be compared byte for byte.
cgi_response run_metrics(const std::string &method, const std::string &bus_address, int timeout_ms)
{
    cgi_call call;
    call.program = STREAM_METRICS_CGI;
    call.script_name = "/metrics";
    call.content_type.clear();
    call.method = method;
    call.announce_length = false; // a scrape has no body
    call.bus_address = bus_address;
    call.timeout_ms = timeout_ms;
    return run_cgi(call);
}

std::map<std::string, std::string> samples_of(const std::string &body)
{
    std::map<std::string, std::string> samples;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        // The last space, since label values may hold spaces themselves: path="/a b"} 1 splits
        // before the 1.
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
        // The "{" ends the name, so a longer name that begins with this one is not summed with it.
        if (sample.first.compare(0, name.size() + 1, name + "{") == 0 || sample.first == name)
            sum += atol(sample.second.c_str());
    }
    return sum;
}

std::string without_collect_time(const std::string &body)
{
    // The leading newline keeps the HELP and TYPE lines, where "# " comes first, from matching.
    const std::string prefix = "\nstream_status_collect_seconds ";
    const size_t at = body.rfind(prefix);
    if (at == std::string::npos)
        return body;
    const size_t value = at + prefix.size();
    const size_t end = body.find('\n', value);
    const std::string time = body.substr(value, end == std::string::npos ? end : end - value);
    // For "0.012345" the point is at 1 and the size is 8, which leaves the 7 characters asked for
    // below.
    const size_t point = time.find('.');
    // Digits, a point and six decimals, as the writer prints it; anything else stays as it is.
    if (point == std::string::npos || time.size() - point != 7 ||
        time.find_first_not_of("0123456789.") != std::string::npos)
        return body;
    return body.substr(0, value) + "T" + (end == std::string::npos ? "" : body.substr(end));
}
