// Every check's word list, for the tests and tools that read them rather than the documents.
#pragma once

#include "streams/checks.h"

// The checks' other lists, for the tests that hold each list to the design's.
extern const allowed_words mime_words;
extern const allowed_words stream_protocol_words;
extern const allowed_words transport_protocol_words;

// Each list a string check of the property table compares against, once.
extern const allowed_words *const every_word_list[];
extern const size_t every_word_list_count;
