// Method dispatch: the route for every combination of version and method, and what goes out.
#include "front/request.h"

#include "support/capture.h"

#include <gtest/gtest.h>

namespace
{

struct route_case {
    const char *name;
    const char *api_version; // NULL: absent
    const char *method;
    route expected;
};

const route_case route_cases[] = {
    {"all streams without a version", nullptr, "getAllStreams", route::parameter_missing},
    {"versions without a version", nullptr, "getSupportedVersions", route::supported_versions},
    {"versions with a rejected version", "2.0", "getSupportedVersions", route::supported_versions},
    {"versions in capitals", "2.0", "GETSUPPORTEDVERSIONS", route::supported_versions},
    {"other method without a version", nullptr, "getStream", route::version_not_supported},
    {"all streams with a rejected version", "2.0", "getAllStreams", route::version_not_supported},
    {"other method with a rejected version", "0.9", "getStream", route::version_not_supported},
    {"all streams", "1.0", "getAllStreams", route::all_streams},
    {"all streams in capitals", "1.0", "GETALLSTREAMS", route::all_streams},
    {"all streams in lower case", "1.0", "getallstreams", route::all_streams},
    {"all streams with version 10.0", "10.0", "getAllStreams", route::all_streams},
    {"versions with an accepted version", "1.0", "getSupportedVersions", route::supported_versions},
    {"versions with a major version only", "1", "getSupportedVersions", route::supported_versions},
    {"versions with a later minor version", "1.7", "getsupportedversions",
     route::supported_versions},
    {"other method with an accepted version", "1.0", "getStream", route::method_not_supported},
    {"empty method with an accepted version", "1.0", "", route::method_not_supported},
};

TEST(Dispatch, ChoosesTheRouteOfTheFirstMatchingRow)
{
    for (const route_case &c : route_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_route(c.api_version, c.method), c.expected);
    }
}

struct answer_case {
    const char *name;
    request_envelope envelope;
    const char *status_line;
    const char *code; // NULL for a success
    int exit_status;
};

// No bus is reachable here, so "getAllStreams" is error 1100, and still exits 0 as dispatched.
const answer_case answer_cases[] = {
    {"method missing", {"2.0", "ctx", nullptr}, "Status: 400 Bad Request", "2103", 1},
    {"all streams without a bus",
     {"1.0", "ctx", "getAllStreams"},
     "Status: 500 Internal Server Error",
     "1100",
     0},
    {"versions", {nullptr, "ctx", "getSupportedVersions"}, "Status: 200 OK", nullptr, 1},
    {"version missing", {nullptr, "ctx", "getAllStreams"}, "Status: 400 Bad Request", "2103", 1},
    {"version rejected", {"2.0", "ctx", "getAllStreams"}, "Status: 400 Bad Request", "2100", 1},
    {"versions with an accepted version",
     {"1.0", "ctx", "getSupportedVersions"},
     "Status: 200 OK",
     nullptr,
     1},
    {"method unknown", {"1.0", "ctx", "getStream"}, "Status: 400 Bad Request", "2102", 1},
};

TEST(Dispatch, AnswersEachRouteWithItsStatusCodeAndExitStatus)
{
    for (const answer_case &c : answer_cases) {
        SCOPED_TRACE(c.name);
        int exit_status = -1;
        const std::string out =
            captured_stdout([&] { exit_status = dispatch_request(c.envelope); });
        EXPECT_NE(out.find(std::string(c.status_line) + "\r\n"), std::string::npos) << out;
        if (c.code != nullptr)
            EXPECT_NE(out.find(std::string("\"code\": ") + c.code), std::string::npos) << out;
        else
            EXPECT_NE(out.find("\"data\""), std::string::npos) << out;
        EXPECT_NE(out.find("\"context\": \"ctx\""), std::string::npos) << out;
        EXPECT_EQ(exit_status, c.exit_status);
    }
}

// "getAllStreams" in any case is echoed by the integration tests, which have a bus.
TEST(Dispatch, EchoesTheMethodAsSent)
{
    const std::string out = captured_stdout([] {
        (void)dispatch_request({"1.7", nullptr, "GETSUPPORTEDVERSIONS"});
    });
    EXPECT_NE(out.find("\"method\": \"GETSUPPORTEDVERSIONS\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"apiVersions\": [\n      \"1.0\"\n    ]"), std::string::npos) << out;
}

} // namespace
