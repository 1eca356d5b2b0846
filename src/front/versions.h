// The API versions this program speaks, the version check and "getSupportedVersions".
#pragma once

#include <glib.h>
#include <jansson.h>

// NULL-terminated, in order of preference.
extern const char *const supported_api_versions[];

// TRUE when `version_str` names a supported major version.
gboolean kr_validate_api_version_supported(const char *version_str);

// A new reference: the data object of "getSupportedVersions", or NULL when it cannot be built.
json_t *get_supported_versions(void);
