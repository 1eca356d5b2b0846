// A private bus with the stream simulator on it, for the tests of "getAllStreams".
#pragma once

#include "support/bus.h"
#include "support/cgi_run.h"
#include "support/log_messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using json_ptr = std::unique_ptr<json_t, decltype(&json_decref)>;

// Every stream of a fixture starts from this row; a test states only what it varies.
extern const char *const default_stream;

class service_test : public testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator with streams given as a JSON array of {"name", "properties",
    // "interface"} entries over `default_stream`, and further simulator arguments.
    void publish(const std::string &streams, const std::vector<std::string> &args = {});

    // Runs "getAllStreams" through the program against the private bus; each line it logs must
    // be one of its messages at its priority.
    cgi_response get_all_streams(int timeout_ms = 20000);

    // The object paths in the order GLib's object manager client lists them.
    std::vector<std::string> client_order();

    private_bus bus;
    simulator_process simulator;
};

// The `streams` array of a whole 200 answer with exit status 0 (a new reference).
json_ptr streams_of(const cgi_response &r);

// Checks that `r` is a whole error 1100 with the request's context and exit status 0: the
// request was dispatched, but the streams could not be asked for.
void expect_internal_error(const cgi_response &r);
