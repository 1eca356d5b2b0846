// Every message the program logs, with its priority: what each captured syslog line must be.
#pragma once

#include "support/cgi_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Whether `message` at `priority` is one of the program's messages at its own priority.
bool is_program_message(int priority, const std::string &message);

// Checks each line of `log` against the program's messages, naming a stray line in the failure.
void expect_program_messages(const std::vector<syslog_line> &log);

// The "<priority> <message>" lines the syslog shim wrote, as read_log would read them.
std::vector<syslog_line> parse_syslog_lines(const std::string &text);

// Whether the program logged exactly `message`, or a line containing `text`, at `priority`;
// either way the result carries the whole log, so a failure shows what was logged instead.
testing::AssertionResult logged(const cgi_response &r, int priority, const std::string &message);
testing::AssertionResult logged_containing(const cgi_response &r, int priority,
                                           const std::string &text);

// Whether the program logged nothing, with the log it wrote when it did.
testing::AssertionResult logged_nothing(const cgi_response &r);

// The messages of the log in their order, without their priorities.
std::vector<std::string> messages_of(const cgi_response &r);
