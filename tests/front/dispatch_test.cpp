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

// What each route answers (status, code, context, exit status) is the built program's table, in
// tests/integration/cgi_test.cpp: it shows there, in the bytes a web server gets.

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
