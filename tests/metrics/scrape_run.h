// Runs the built stream-metrics.cgi as a web server would, and reads its exposition.
#pragma once

#include "support/cgi_run.h"

#include <map>
#include <string>

// Runs the metrics program with REQUEST_METHOD `method` (empty: unset) against `bus_address`,
// with no body; syslog captured, wrapper and timeout scale taken, as for the API's program.
cgi_response run_metrics(const std::string &method, const std::string &bus_address,
                         int timeout_ms = 20000);

// The sample lines of an exposition, by series ("name{labels}"), with their values as written.
std::map<std::string, std::string> samples_of(const std::string &body);

// The sum of the values of every series of the family `name`.
long family_sum(const std::string &body, const std::string &name);

// `body` with the value of the collection time, which differs from run to run, written as "T".
std::string without_collect_time(const std::string &body);
