// The version check and the data of "getSupportedVersions".
#include "front/versions.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

struct version_case {
    const char *text;
    bool accepted;
};

// The check is a text-prefix test on the major number of "1.0".
constexpr version_case version_cases[] = {
    {"1", true},    {"1.0", true},  {"1.5", true}, {"10.2", true},  {"1abc", true},
    {"2.0", false}, {"0.9", false}, {"v1", false}, {" 1.0", false}, {"", false},
};

// Only the first character decides: "10.2" and "1abc" pass, while " 1.0" fails because leading
// space is not skipped.
TEST(VersionCheck, AcceptsAnyTextStartingWithOne)
{
    for (const version_case &c : version_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kr_validate_api_version_supported(c.text), c.accepted ? TRUE : FALSE);
    }
}

TEST(VersionCheck, RefusesNullWithACriticalWarning)
{
    // The expectation must be registered before the call that logs. The stars are wildcards around
    // the function name and the failed condition.
    g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL,
                          "*kr_validate_api_version_supported*version_str != NULL*");
    EXPECT_EQ(kr_validate_api_version_supported(nullptr), FALSE);
    // Fails the test if the expected warning never came.
    g_test_assert_expected_messages();
}

TEST(SupportedVersions, ListsOneZeroAlone)
{
    // The test owns the returned reference and the dumped text, each released by its own library's
    // rule: json_decref for the value, free for the string.
    std::unique_ptr<json_t, decltype(&json_decref)> data(get_supported_versions(), json_decref);
    std::unique_ptr<char, decltype(&free)> text(json_dumps(data.get(), JSON_COMPACT), free);
    EXPECT_STREQ(text.get(), R"({"apiVersions":["1.0"]})");
}

} // namespace
