// The API versions this program speaks, the version check and "getSupportedVersions".
#pragma once

#include <glib.h>
#include <jansson.h>

// The version every answer names, and the one this program speaks: the one place it is written.
#define API_VERSION "1.0"

// NULL-terminated, in order of preference.
extern const char *const supported_api_versions[];

// TRUE when `version_str` names a supported major version. The `kr_` prefix is the design's
// mark of the two functions that check their arguments.
gboolean kr_validate_api_version_supported(const char *version_str);

// A new reference: the data object of "getSupportedVersions", or NULL when it cannot be built.
json_t *get_supported_versions(void);
