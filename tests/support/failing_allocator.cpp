// A jansson allocator that counts its calls and fails the one a test names.
#include "support/failing_allocator.h"

#include <jansson.h>

#include <cstdlib>

namespace
{

long allocation_count = 0;
long failing_allocation = 0;

void *counting_malloc(size_t size)
{
    allocation_count++;
    if (failing_allocation < 0 || allocation_count == failing_allocation)
        return nullptr;
    return malloc(size);
}

} // namespace

void fail_jansson_allocation(long fail_at)
{
    allocation_count = 0;
    failing_allocation = fail_at;
    json_set_alloc_funcs(counting_malloc, free);
}

long jansson_allocation_count()
{
    return allocation_count;
}

void restore_jansson_allocator()
{
    json_set_alloc_funcs(malloc, free);
}
