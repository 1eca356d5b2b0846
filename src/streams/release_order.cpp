// The release order that keeps GLib 2.74's release of the object list linear (see the header).
#include "streams/release_order-private.h"

namespace
{

gboolean note_created(GSignalInvocationHint *, guint count, const GValue *values, gpointer log)
{
    if (count >= 2)
        g_ptr_array_add(static_cast<GPtrArray *>(log), g_value_get_object(&values[1]));
    return TRUE; // keeps the hook for the next object
}

// A list being built by appending nodes taken from another list.
struct relinked_list {
    GList *head;
    GList *tail;
};

// Moves the node of `object` from `*objects` to the end of `ordered`, unless it is not listed or
// was moved already.
void move_listed(gpointer object, GHashTable *nodes, GList **objects, relinked_list *ordered)
{
    GList *node = static_cast<GList *>(g_hash_table_lookup(nodes, object));
    if (node == nullptr || !g_hash_table_remove(nodes, object))
        return;
    *objects = g_list_remove_link(*objects, node);
    if (ordered->tail == nullptr) {
        ordered->head = node;
    } else {
        ordered->tail->next = node;
        node->prev = ordered->tail;
    }
    ordered->tail = node;
}

} // namespace

creation_log open_creation_log(void)
{
    // The interface's signals exist once its default vtable has been made.
    gpointer manager_interface = g_type_default_interface_ref(G_TYPE_DBUS_OBJECT_MANAGER);
    creation_log log = {g_ptr_array_new(),
                        g_signal_lookup("object-added", G_TYPE_DBUS_OBJECT_MANAGER), 0};
    g_type_default_interface_unref(manager_interface);
    if (log.signal_id != 0)
        log.hook_id =
            g_signal_add_emission_hook(log.signal_id, 0, note_created, log.objects, nullptr);
    return log;
}

void close_creation_log(creation_log *log)
{
    if (log->hook_id != 0)
        g_signal_remove_emission_hook(log->signal_id, log->hook_id);
    log->hook_id = 0;
}

GList *order_for_release(GList *objects, const creation_log &log)
{
    const guint count = log.objects->len;
    if (count == 0)
        return objects;
    g_autoptr(GHashTable) nodes = g_hash_table_new(nullptr, nullptr);
    for (GList *node = objects; node != nullptr; node = node->next)
        g_hash_table_insert(nodes, node->data, node);
    gpointer *created = log.objects->pdata; // oldest first
    relinked_list ordered = {nullptr, nullptr};
    move_listed(created[0], nodes, &objects, &ordered);
    for (guint newest = count - 1; newest > 0; newest--)
        move_listed(created[newest], nodes, &objects, &ordered);
    return g_list_concat(ordered.head, objects);
}

void release_in_creation_order(GList *objects, creation_log *log)
{
    g_list_free_full(order_for_release(objects, *log), g_object_unref);
    g_ptr_array_unref(log->objects);
    log->objects = nullptr;
}
