// Every check's word list, for the tests and tools that read them rather than the documents.
#pragma once

#include "streams/checks.h"

// Each list a string check of the property table compares against, once.
extern const allowed_words *const every_word_list[];
extern const size_t every_word_list_count;
