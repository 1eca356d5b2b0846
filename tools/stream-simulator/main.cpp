// stream-simulator: stands in for the streaming service, publishing streams from a JSON fixture.
#include "fixture.h"

#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char *object_manager_xml = R"(
<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects">
      <arg name="objects" type="a{oa{sa{sv}}}" direction="out"/>
    </method>
    <signal name="InterfacesAdded">
      <arg name="object" type="o"/>
      <arg name="interfaces" type="a{sa{sv}}"/>
    </signal>
    <signal name="InterfacesRemoved">
      <arg name="object" type="o"/>
      <arg name="interfaces" type="as"/>
    </signal>
  </interface>
</node>)";

struct options {
    gchar *address = nullptr;
    gchar *fixture = nullptr;
    gint count = 0;
};

struct simulator {
    simulated_service service;
    GMainLoop *loop = nullptr;
    int exit_status = 0;
};

void handle_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                        const gchar *method, GVariant *, GDBusMethodInvocation *invocation,
                        gpointer user_data)
{
    const simulator *sim = static_cast<const simulator *>(user_data);
    if (g_str_equal(method, "GetManagedObjects")) {
        GVariant *objects = managed_objects(sim->service);
        g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&objects, 1));
        return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
}

const GDBusInterfaceVTable object_manager_vtable = {handle_method_call, nullptr, nullptr, {}};

void name_acquired(GDBusConnection *, const gchar *name, gpointer user_data)
{
    const simulator *sim = static_cast<const simulator *>(user_data);
    // Tests and scripts wait for this line, so it goes out only once the name is ours.
    printf("stream-simulator: ready: %s with %zu objects\n", name, sim->service.streams.size());
    fflush(stdout);
}

void name_lost(GDBusConnection *, const gchar *name, gpointer user_data)
{
    simulator *sim = static_cast<simulator *>(user_data);
    fprintf(stderr, "stream-simulator: could not own %s (or lost it)\n", name);
    sim->exit_status = 1;
    g_main_loop_quit(sim->loop);
}

gboolean stop(gpointer user_data)
{
    g_main_loop_quit(static_cast<simulator *>(user_data)->loop);
    return G_SOURCE_REMOVE;
}

gboolean parse_options(int argc, char **argv, options *opts)
{
    const GOptionEntry entries[] = {
        {"address", 'a', 0, G_OPTION_ARG_STRING, &opts->address,
         "Bus address (default: the system bus, or DBUS_SYSTEM_BUS_ADDRESS)", "ADDRESS"},
        {"count", 'n', 0, G_OPTION_ARG_INT, &opts->count, "Also publish N generated streams", "N"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_autoptr(GOptionContext) context = g_option_context_new("[FIXTURE.json]");
    g_option_context_set_summary(context, "Publishes simulated RTP streams on D-Bus.");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error) || argc > 2 || opts->count < 0) {
        fprintf(stderr, "stream-simulator: %s\n", error ? error->message : "bad arguments");
        return FALSE;
    }
    opts->fixture = argc == 2 ? g_strdup(argv[1]) : nullptr;
    return TRUE;
}

GDBusConnection *connect_bus(const char *address, GError **error)
{
    if (address == nullptr)
        return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    return g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

} // namespace

int main(int argc, char **argv)
{
    options opts;
    if (!parse_options(argc, argv, &opts))
        return 2;

    simulator sim;
    g_autoptr(GError) error = nullptr;
    if (!load_service(opts.fixture, static_cast<unsigned>(opts.count), &sim.service, &error)) {
        fprintf(stderr, "stream-simulator: %s\n", error->message);
        return 2;
    }
    g_autoptr(GDBusConnection) bus = connect_bus(opts.address, &error);
    if (bus == nullptr) {
        fprintf(stderr, "stream-simulator: no bus: %s\n", error->message);
        return 1;
    }
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(object_manager_xml, nullptr);
    // The program reads only GetManagedObjects, so the stream objects need no vtables of their own.
    const guint registration = g_dbus_connection_register_object(
        bus, streamer_manager_path, node->interfaces[0], &object_manager_vtable, &sim, nullptr,
        &error);
    if (registration == 0) {
        fprintf(stderr, "stream-simulator: %s\n", error->message);
        return 1;
    }

    sim.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, stop, &sim);
    g_unix_signal_add(SIGINT, stop, &sim);
    const guint owner = g_bus_own_name_on_connection(bus, streamer_bus_name,
                                                     G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                     name_acquired, name_lost, &sim, nullptr);
    g_main_loop_run(sim.loop);

    g_bus_unown_name(owner);
    (void)g_dbus_connection_unregister_object(bus, registration);
    (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_main_loop_unref(sim.loop);
    free_service(&sim.service);
    g_free(opts.address);
    g_free(opts.fixture);
    return sim.exit_status;
}
