// Counts jansson's failed allocations while the request is parsed: a workaround for jansson 2.14.
//
// jansson 2.14's json_loads does not say reliably that it ran out of memory: failing each of its
// allocations in turn on a valid request, the error record said the syntax was wrong or nothing
// at all, and when its lexer's text buffer (16 bytes at first) cannot grow it drops that byte and
// the parse succeeds: the context "ctx-0123456789abcdefghij" came back as
// "ctx-0123456789bcdefghij". Without the watch, of the 16 allocations json_loads makes for a
// getAllStreams request with that context, a failure of 15 was answered 2101 "Invalid JSON" for a
// body that was fine, and of the lexer's one as a success with the context a byte short.
//
// Whether a jansson still needs it: fail each allocation of json_loads in turn on a body holding
// a string longer than 16 bytes (tests/faults does, through the program). When every such run
// returns NULL with json_error_out_of_memory in its error record, the record can tell the two
// failures apart and this file and its two calls in the request front end can go.
#pragma once

// From now on counts the jansson allocations that fail, made through the allocator jansson has
// now (a test's failing allocator included).
void start_allocation_watch(void);

// Puts that allocator back; true when no allocation failed since start_allocation_watch().
bool end_allocation_watch(void);
