// The order in which the collector releases the object list: every object exactly once.
#include "streams/release_order-private.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Stand-ins for the list's objects: only their addresses matter to the ordering.
int objects[6];

GList *list_of(const std::vector<int> &indexes)
{
    GList *list = nullptr;
    for (int index : indexes)
        list = g_list_append(list, &objects[index]);
    return list;
}

std::string indexes_of(GList *list)
{
    std::string text;
    for (GList *node = list; node != nullptr; node = node->next)
        text += std::to_string(static_cast<int *>(node->data) - objects);
    return text;
}

struct release_case {
    const char *name;
    std::vector<int> listed;  // the object list, in its (hash) order
    std::vector<int> created; // what the log saw, oldest first
    const char *released;     // the order of release
};

const release_case release_cases[] = {
    {"the oldest, then newest down", {3, 0, 4, 1, 2}, {0, 1, 2, 3, 4}, "04321"},
    {"unlogged objects last, in list order", {5, 2, 0, 1}, {0, 1, 2}, "0215"},
    {"logged objects no longer listed are skipped", {2, 0}, {0, 1, 2, 3}, "02"},
    {"an object logged twice is released once", {1, 0}, {0, 1, 1}, "01"},
    {"nothing logged keeps the list", {4, 2, 3}, {}, "423"},
    {"an empty list stays empty", {}, {0, 1}, ""},
};

TEST(ReleaseOrder, ReleasesEveryListedObjectOnce)
{
    for (const release_case &c : release_cases) {
        SCOPED_TRACE(c.name);
        creation_log log = {g_ptr_array_new(), 0, 0};
        for (int index : c.created)
            g_ptr_array_add(log.objects, &objects[index]);
        GList *ordered = order_for_release(list_of(c.listed), log);
        EXPECT_EQ(indexes_of(ordered), c.released);
        // The relinked list must walk back the way it walks forth, all the way to its head.
        GList *last = g_list_last(ordered);
        EXPECT_EQ(g_list_length(ordered), c.listed.size());
        size_t steps_back = 0;
        GList *node = last;
        for (; node != nullptr && node->prev != nullptr; node = node->prev, steps_back++)
            EXPECT_EQ(node->prev->next, node);
        EXPECT_EQ(node, ordered);
        EXPECT_EQ(steps_back, c.listed.empty() ? 0 : c.listed.size() - 1);
        g_list_free(ordered);
        g_ptr_array_unref(log.objects);
    }
}

} // namespace
