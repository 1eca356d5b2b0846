// Counts jansson's failed allocations around the parse of the request (see the header).
#include "front/allocation_watch.h"

#include <jansson.h>

namespace
{

// The allocator that was in place when the watch started, and what failed through it.
struct watched_allocator {
    json_malloc_t allocate;
    json_free_t release;
    unsigned long failures;
};

watched_allocator watched = {nullptr, nullptr, 0};

void *counting_allocate(size_t size)
{
    void *block = watched.allocate(size);
    if (block == nullptr)
        watched.failures++;
    return block;
}

} // namespace

void start_allocation_watch(void)
{
    json_get_alloc_funcs(&watched.allocate, &watched.release);
    watched.failures = 0;
    // Blocks are released as before, so whatever is made now may outlive the watch.
    json_set_alloc_funcs(counting_allocate, watched.release);
}

bool end_allocation_watch(void)
{
    json_set_alloc_funcs(watched.allocate, watched.release);
    return watched.failures == 0;
}
