// Serialises JSON so that every failure is seen: a workaround for jansson 2.14's json_dumps.
//
// jansson 2.14 (Debian bookworm's 2.14-2) carries on past a piece of text it could not keep:
// json_dumps drops an object key, or the bytes of a buffer that failed to grow, and still returns
// the text. Failing each of the 16 allocations json_dumps makes in turn for a 3,017-byte
// getAllStreams envelope (JSON_INDENT(2)), 5 runs came back as success with a text 1 to 55 bytes
// short, which the program would have sent with status 200 and a matching Content-Length; with
// JSON_PRESERVE_ORDER (the error envelope) 4 of 16. Here each of those runs is error 1100.
//
// Whether a jansson still needs it: let the envelope writer call json_dumps (and free) in place
// of serialise_json and run EveryFailurePointGivesOneWholeResponse in
// tests/response/allocation_failure_test.cpp, which fails each allocation of a 3 KiB answer in
// turn. When it passes, json_dumps reports its own failures, and this file can go.
#pragma once

#include <jansson.h>

#include <cstddef>

// A new text: the whole of `json`, allocated through jansson's allocator, or NULL when any part
// of it could not be written.
char *serialise_json(const json_t *json, size_t flags);

// Releases a text of serialise_json (NULL is allowed).
void release_json_text(char *text);
