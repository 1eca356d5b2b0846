// The program's log messages and their priorities, spelled from the API's own list.
#include "support/log_messages.h"
#include "support/stream_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <syslog.h>

namespace
{

// What a message's %s may stand for, where one text is logged at two priorities.
enum class argument {
    // The default: the entry's priority and format alone decide.
    any,
    stream_key,     // one of the sixteen keys of a stream
    not_stream_key, // anything else: an entry of a dictionary
};

// One row of the table below. `first` restricts the text of the first %s only; later ones may be
// anything.
struct log_message {
    int priority;
    const char *format; // %s stands for any text, %d and %u for a number
    argument first = argument::any;
};

// The order of the rows does not matter, since is_program_message accepts a line as soon as one
// row fits. "could not set %s in JSON object" stands twice: at LOG_ERR it fits only when the text
// is a stream key, at LOG_INFO only when it is not.
const log_message log_messages[] = {
    {LOG_INFO, "the content length of request is > %d"},
    {LOG_INFO, "failed to read request, return code: %d"},
    {LOG_ERR, "failed to parse request, return code: %d"},
    {LOG_ERR, "failed to get d-bus connection"},
    {LOG_ERR, "failed to get om client: '%s'"},
    {LOG_ERR, "unable to find Source interface"},
    {LOG_ERR, "Failed to stream properties object"},
    {LOG_ERR, "could not create a stream property json object"},
    {LOG_ERR, "could not get property: %s"},
    {LOG_ERR, "%u is not a valid value for %s"},
    {LOG_ERR, "could not get value for %s"},
    {LOG_ERR, "%s is not a valid value for %s"},
    {LOG_INFO, "could not set %s in JSON object", argument::not_stream_key},
    {LOG_ERR, "could not set %s in JSON object", argument::stream_key},
    {LOG_ERR, "Failed to get %s stream properties object"},
    {LOG_ERR, "property: %s: is of an unsupported type"},
    {LOG_ERR, "property: %s: has type '%s', expected '%s'"},
    {LOG_ERR, "failed to clear json object"},
    {LOG_ERR, "could not set stream properties in 'stream' array"},
    {LOG_ERR, "could not set stream array in data node"},
};

// Compares whole keys, so a text that merely contains a key is not one.
bool is_stream_key(const std::string &text)
{
    for (const char *key : stream_keys) {
        if (text == key)
            return true;
    }
    return false;
}

// Whether `text` is what `format` prints: %s any text without a line break, %d and %u digits
// (%d with an optional sign). The text of the first %s goes to `*first`.
bool matches_format(const char *format, const char *text, std::string *first)
{
    // Both must end together: text left over after the format is a mismatch.
    if (*format == '\0')
        return *text == '\0';
    if (format[0] == '%' && format[1] == 's') {
        // Tries the shortest text for %s first and lengthens it one character at a time until the
        // rest of the format fits. With "could not set %s in" and "could not set x in", the empty
        // text fails because 'x' is not a space, then "x" succeeds and goes to `*first`.
        for (const char *rest = text;; rest++) {
            // The rest of the format gets a string of its own, so the text of a later %s cannot
            // take the place of this one.
            std::string later;
            if (matches_format(format + 2, rest, &later)) {
                if (first->empty())
                    first->assign(text, rest);
                return true;
            }
            // Checked after the attempt above, so that %s may be empty or reach up to the end of
            // the text.
            if (*rest == '\0' || *rest == '\n')
                return false;
        }
    }
    if (format[0] == '%' && (format[1] == 'd' || format[1] == 'u')) {
        // The sign is skipped for %d only: "return code: -1" fits a %d, while "-1" does not fit a
        // %u.
        const char *digits = format[1] == 'd' && *text == '-' ? text + 1 : text;
        const char *end = digits;
        while (*end >= '0' && *end <= '9')
            end++;
        // At least one digit is required. The run of digits is taken whole, with no shorter
        // attempt as for %s.
        return end != digits && matches_format(format + 2, end, first);
    }
    // A text that ends early differs from the format's character here, so the recursion does not
    // step past its terminator.
    return *format == *text && matches_format(format + 1, text + 1, first);
}

bool matches(const log_message &entry, int priority, const std::string &message)
{
    std::string first;
    // The priority is compared first, and `first` is filled only when the whole format fits, so
    // the switch below sees a complete match.
    if (priority != entry.priority || !matches_format(entry.format, message.c_str(), &first))
        return false;
    switch (entry.first) {
    case argument::stream_key:
        return is_stream_key(first);
    case argument::not_stream_key:
        return !is_stream_key(first);
    default:
        return true;
    }
}

} // namespace

bool is_program_message(int priority, const std::string &message)
{
    for (const log_message &entry : log_messages) {
        if (matches(entry, priority, message))
            return true;
    }
    return false;
}

// EXPECT_TRUE, unlike ASSERT_TRUE, lets the loop go on, so one run names every stray line. An
// empty log passes.
void expect_program_messages(const std::vector<syslog_line> &log)
{
    for (const syslog_line &line : log) {
        EXPECT_TRUE(is_program_message(line.priority, line.message))
            << "not a message of the program at its priority: " << line.priority << " "
            << line.message;
    }
}

std::vector<syslog_line> parse_syslog_lines(const std::string &text)
{
    std::vector<syslog_line> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        const size_t space = line.find(' ');
        // A line without a space gets an empty message. The test is needed because npos + 1 wraps
        // to 0, and substr(0) would return the whole line.
        lines.push_back({atoi(line.substr(0, space).c_str()),
                         space == std::string::npos ? std::string() : line.substr(space + 1)});
    }
    return lines;
}

namespace
{

// `verdict` with every line of the log, "<priority> message", in its message.
testing::AssertionResult with_log(testing::AssertionResult verdict, const cgi_response &r)
{
    // Added to a success as well, because a caller may negate the result with EXPECT_FALSE and
    // then needs the log in that failure.
    verdict << (r.log.empty() ? "nothing was logged" : "the log:");
    for (const syslog_line &line : r.log)
        verdict << "\n  <" << line.priority << "> " << line.message;
    return verdict;
}

// The common part of logged() and logged_containing(), which differ only in the predicate. On an
// empty log any_of is false, so both fail with "nothing was logged".
testing::AssertionResult logged_where(const cgi_response &r,
                                      const std::function<bool(const syslog_line &)> &wanted)
{
    const bool found = std::any_of(r.log.begin(), r.log.end(), wanted);
    return with_log(found ? testing::AssertionSuccess() : testing::AssertionFailure(), r);
}

} // namespace

testing::AssertionResult logged(const cgi_response &r, int priority, const std::string &message)
{
    return logged_where(r, [&](const syslog_line &line) {
        return line.priority == priority && line.message == message;
    });
}

testing::AssertionResult logged_containing(const cgi_response &r, int priority,
                                           const std::string &text)
{
    // An empty `text` is found in any message, so it asks only whether something was logged at
    // this priority.
    return logged_where(r, [&](const syslog_line &line) {
        return line.priority == priority && line.message.find(text) != std::string::npos;
    });
}

testing::AssertionResult logged_nothing(const cgi_response &r)
{
    return with_log(r.log.empty() ? testing::AssertionSuccess() : testing::AssertionFailure(), r);
}

std::vector<std::string> messages_of(const cgi_response &r)
{
    std::vector<std::string> messages;
    for (const syslog_line &line : r.log)
        messages.push_back(line.message);
    return messages;
}
