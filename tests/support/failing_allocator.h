// Makes jansson's allocations fail on demand, to reach what the program does when memory runs out.
#pragma once

// Installs a counting allocator in jansson; allocation number `fail_at` from now (counted from
// 1) fails, 0 fails none and a negative value fails all.
void fail_jansson_allocation(long fail_at);

// The allocations made since the last fail_jansson_allocation().
long jansson_allocation_count();

// Puts jansson back on malloc and free.
void restore_jansson_allocator();

// Fails allocation `fail_at` for as long as it lives.
struct failing_allocations {
    explicit failing_allocations(long fail_at) { fail_jansson_allocation(fail_at); }
    ~failing_allocations() { restore_jansson_allocator(); }
    failing_allocations(const failing_allocations &) = delete;
    failing_allocations &operator=(const failing_allocations &) = delete;
};
