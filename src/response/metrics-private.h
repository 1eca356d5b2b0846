// The exposition's label escaping, open to its tests.
#pragma once

#include "response/metrics.h"

// Appends `text` as a label value may stand between its double quotes: backslash, double quote
// and line feed escaped, and each byte that is not part of valid UTF-8 replaced by U+FFFD.
void append_label_value(GString *out, const char *text);
