// Version negotiation: which API versions a request may name.
#include "front/versions.h"

const char *const supported_api_versions[] = {API_VERSION, nullptr};

gboolean kr_validate_api_version_supported(const char *version_str)
{
    g_return_val_if_fail(version_str != NULL, FALSE);

    for (const char *const *entry = supported_api_versions; *entry != nullptr; entry++) {
        g_auto(GStrv) pieces = g_strsplit(*entry, ".", 2);
        // A text-prefix test on the major number: "1", "1.5", "10.2" and "1abc" all pass.
        if (g_str_has_prefix(version_str, pieces[0]))
            return TRUE;
    }
    return FALSE;
}

json_t *get_supported_versions(void)
{
    json_t *versions = json_array();
    for (const char *const *entry = supported_api_versions; *entry != nullptr; entry++) {
        // A version missing from the list would tell the client it is not spoken; rather answer
        // nothing (error 1100). The append takes the string's reference even when it fails.
        if (json_array_append_new(versions, json_string(*entry)) != 0) {
            json_decref(versions);
            return nullptr;
        }
    }
    // "o" takes over the array's reference, and releases it if the pack fails.
    return json_pack("{s:o}", "apiVersions", versions);
}
