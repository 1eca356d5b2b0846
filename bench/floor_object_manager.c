/* Floor: builds the object manager client for the streaming service and takes its object list,
 * then releases client, connection and list: the least the program's D-Bus design can do.
 * An optional argument picks the release order, to compare them:
 *   list-first            list, then client, then connection
 *   client-first          client, connection, then the list from its head
 *   client-first-reverse  client, connection, then the list from its tail
 *   client-first-address  client, connection, then the list sorted by address: the lowest
 *                         first, then the rest from the highest down
 *   client-first-created  (default) client, connection, then the list in the order that finds
 *                         each proxy's subscription at the start of the connection's array
 *                         (creation order, seen by a hook on "object-added"); the cheapest
 *   none                  nothing; the process exit reclaims it all
 * With BENCH_STAGES set in the environment, each stage's time goes to standard error. */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static gint64 mark;

static void stage(const char *name)
{
    static int enabled = -1;
    if (enabled < 0)
        enabled = g_getenv("BENCH_STAGES") != NULL;
    gint64 now = g_get_monotonic_time();
    if (enabled && name != NULL)
        fprintf(stderr, "stage %s %.3f ms\n", name, (double)(now - mark) / 1000.0);
    mark = now;
}

__attribute__((noinline)) static void release_list(GList *objects, gboolean from_tail)
{
    if (!from_tail) {
        g_list_free_full(objects, g_object_unref);
        return;
    }
    GList *last = g_list_last(objects);
    for (GList *item = last; item != NULL; item = item->prev)
        g_object_unref(item->data);
    g_list_free(objects);
}

static gint by_address(gconstpointer a, gconstpointer b)
{
    return (a > b) - (a < b);
}

/* Each proxy's NameOwnerChanged subscription sits in one array of the connection, in creation
 * order; unsubscribing scans it from the start and moves the last entry into the gap. Freeing
 * the first-made proxy, then the rest newest first, finds each at the start. Allocation order
 * stands in for creation order. */
__attribute__((noinline)) static void release_by_address(GList *objects)
{
    objects = g_list_sort(objects, by_address);
    GList *last = g_list_last(objects);
    if (objects != NULL)
        g_object_unref(objects->data);
    for (GList *item = last; item != NULL && item != objects; item = item->prev)
        g_object_unref(item->data);
    g_list_free(objects);
}

static gboolean note_creation(GSignalInvocationHint *hint, guint count, const GValue *values,
                              gpointer created)
{
    (void)hint;
    if (count >= 2)
        g_ptr_array_add(created, g_value_get_object(&values[1]));
    return TRUE;
}

/* Releases the listed objects oldest first, then from the newest down: the order in
 * which each proxy's subscription is found at the start of the connection's array. */
__attribute__((noinline)) static void release_by_creation(GList *objects, GPtrArray *created)
{
    GHashTable *listed = g_hash_table_new(NULL, NULL);
    for (GList *item = objects; item != NULL; item = item->next)
        g_hash_table_add(listed, item->data);
    g_list_free(objects);
    for (guint i = 0; i < created->len; i++) {
        gpointer object = created->pdata[i == 0 ? 0 : created->len - i];
        if (g_hash_table_remove(listed, object))
            g_object_unref(object);
    }
    /* Objects the hook did not see go last, in any order. */
    GHashTableIter iter;
    gpointer object;
    g_hash_table_iter_init(&iter, listed);
    while (g_hash_table_iter_next(&iter, &object, NULL))
        g_object_unref(object);
    g_hash_table_unref(listed);
}

int main(int argc, char **argv)
{
    const char *order = argc > 1 ? argv[1] : "client-first-created";
    char body[257];
    while (read(0, body, sizeof body) > 0)
        ;
    stage(NULL);
    GPtrArray *created = g_ptr_array_new();
    g_type_class_ref(G_TYPE_DBUS_OBJECT_MANAGER_CLIENT);
    guint signal = g_signal_lookup("object-added", G_TYPE_DBUS_OBJECT_MANAGER);
    gulong hook = g_signal_add_emission_hook(signal, 0, note_creation, created, NULL);
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
    if (bus == NULL)
        return 1;
    stage("connect");
    GDBusObjectManager *manager = g_dbus_object_manager_client_new_sync(
        bus, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, "com.velko.Streamer",
        "/com/velko/Streamer/RTP/StreamProperties", NULL, NULL, NULL, NULL, NULL);
    if (manager == NULL)
        return 1;
    stage("client");
    g_signal_remove_emission_hook(signal, hook);
    GList *objects = g_dbus_object_manager_get_objects(manager);
    stage("list");
    if (strcmp(order, "list-first") == 0) {
        release_list(objects, FALSE);
        stage("release-list");
        g_object_unref(manager);
        stage("release-client");
        g_object_unref(bus);
        stage("release-connection");
    } else if (strcmp(order, "client-first") == 0 || strcmp(order, "client-first-reverse") == 0) {
        g_object_unref(manager);
        stage("release-client");
        g_object_unref(bus);
        stage("release-connection");
        release_list(objects, strcmp(order, "client-first-reverse") == 0);
        stage("release-list");
    } else if (strcmp(order, "client-first-created") == 0) {
        g_object_unref(manager);
        stage("release-client");
        g_object_unref(bus);
        stage("release-connection");
        release_by_creation(objects, created);
        stage("release-list");
    } else if (strcmp(order, "client-first-address") == 0) {
        g_object_unref(manager);
        stage("release-client");
        g_object_unref(bus);
        stage("release-connection");
        release_by_address(objects);
        stage("release-list");
    }
    printf("Content-Type: application/json\r\nStatus: 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    return 0;
}
