// stream-simulator: stands in for the streaming service, publishing streams from a JSON fixture.
#include "fixture.h"

#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{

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

// How the simulator misbehaves, for the program's fault tests; `none` serves the fixture.
enum class fault { none, no_manager, exit_on_call, never_answer, wrong_type, malformed, error };

struct fault_name {
    const char *name;
    fault mode;
};

constexpr fault_name fault_names[] = {
    {"none", fault::none},
    {"no-manager", fault::no_manager},     // own the name, export no object manager
    {"exit-on-call", fault::exit_on_call}, // exit when GetManagedObjects arrives, unanswered
    {"never-answer", fault::never_answer}, // take GetManagedObjects and never answer it
    {"wrong-type", fault::wrong_type},     // answer with a tuple of one string
    {"malformed", fault::malformed},       // answer the fixture with random bytes changed
    {"error", fault::error},               // answer with an error whose text spans two lines
};

struct options {
    gchar *address = nullptr;
    gchar *fixture = nullptr;
    gint count = 0;
    gchar *fault = nullptr;
    gint seed = 1;
};

struct simulator {
    simulated_service service;
    const char *fixture = nullptr; // what SIGHUP reloads, with the generated streams
    unsigned generated = 0;
    GMainLoop *loop = nullptr;
    int exit_status = 0;
    fault mode = fault::none;
    GRand *random = nullptr;         // the malformed answers, reproducible by seed
    GPtrArray *unanswered = nullptr; // invocations held by never-answer
    bool owned = false;              // the name was acquired (and may since have been lost)
};

// The fixture's answer with a few random bytes changed, taken as untrusted serialised data:
// GLib reads what it can of it (odd values, bad paths and types, lost entries) and sends that.
GVariant *malformed_objects(const simulated_service &service, GRand *random)
{
    GVariant *valid = service.answer;
    const gsize size = g_variant_get_size(valid);
    auto *bytes = static_cast<guint8 *>(g_malloc(size + 1));
    memcpy(bytes, g_variant_get_data(valid), size);
    const int changes = g_rand_int_range(random, 1, 17);
    for (int i = 0; i < changes && size > 0; i++)
        bytes[g_rand_int_range(random, 0, static_cast<gint32>(size))] =
            static_cast<guint8>(g_rand_int_range(random, 0, 256));
    return g_variant_new_from_data(G_VARIANT_TYPE("a{oa{sa{sv}}}"), bytes, size, FALSE, g_free,
                                   bytes);
}

// Sends `body` as the reply as it stands: GLib's own return functions would refuse a body that
// does not match the introspected signature, and never answer at all.
void reply_unchecked(GDBusMethodInvocation *invocation, GVariant *body)
{
    g_autoptr(GDBusMessage) reply =
        g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
    g_dbus_message_set_body(reply, body);
    (void)g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                         G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(invocation); // the return functions would have released it
}

// Sends a malformed answer that GLib can put on the wire: some damaged values cannot be sent at
// all (an empty tuple, say), and would leave the call unanswered, so those are drawn again.
void answer_malformed(simulator *sim, GDBusMethodInvocation *invocation)
{
    GDBusConnection *connection = g_dbus_method_invocation_get_connection(invocation);
    for (int attempt = 0; attempt < 1000; attempt++) {
        GVariant *objects = malformed_objects(sim->service, sim->random);
        g_autoptr(GDBusMessage) reply =
            g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
        g_dbus_message_set_body(reply, g_variant_new_tuple(&objects, 1));
        gsize size = 0;
        g_autofree guchar *blob = g_dbus_message_to_blob(
            reply, &size, g_dbus_connection_get_capabilities(connection), nullptr);
        if (blob == nullptr)
            continue;
        (void)g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                             nullptr, nullptr);
        break;
    }
    g_object_unref(invocation); // the return functions would have released it
}

// Answers GetManagedObjects as the fault mode says.
void answer_objects(simulator *sim, GDBusMethodInvocation *invocation)
{
    GVariant *objects = nullptr;
    switch (sim->mode) {
    case fault::exit_on_call:
        printf("stream-simulator: exiting in the middle of the call\n");
        fflush(stdout);
        _exit(0);
    case fault::never_answer:
        g_ptr_array_add(sim->unanswered, g_object_ref(invocation));
        return;
    case fault::wrong_type:
        reply_unchecked(invocation, g_variant_new("(s)", "not a dictionary"));
        return;
    case fault::malformed:
        answer_malformed(sim, invocation);
        return;
    case fault::error:
        g_dbus_method_invocation_return_dbus_error(invocation, "com.velko.Streamer.Error.Busy",
                                                   "streams are being rebuilt\n<3> forged line");
        return;
    case fault::none:
    case fault::no_manager:
        objects = sim->service.answer; // the tuple adds its own reference
        break;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&objects, 1));
}

gboolean parse_fault(const char *name, fault *mode)
{
    for (const fault_name &entry : fault_names) {
        if (g_str_equal(name, entry.name)) {
            *mode = entry.mode;
            return TRUE;
        }
    }
    return FALSE;
}

void handle_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                        const gchar *method, GVariant *, GDBusMethodInvocation *invocation,
                        gpointer user_data)
{
    simulator *sim = static_cast<simulator *>(user_data);
    if (g_str_equal(method, "GetManagedObjects")) {
        answer_objects(sim, invocation);
        return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
}

const GDBusInterfaceVTable object_manager_vtable = {handle_method_call, nullptr, nullptr, {}};

void name_acquired(GDBusConnection *, const gchar *name, gpointer user_data)
{
    simulator *sim = static_cast<simulator *>(user_data);
    sim->owned = true;
    // Tests and scripts wait for this line, so it goes out only once the name is ours.
    printf("stream-simulator: ready: %s with %zu objects\n", name, sim->service.streams.size());
    fflush(stdout);
}

// GLib calls this for different stories, each told as such: the bus went away (its daemon
// ended, or dropped our connection), the request for the name was refused or went unanswered
// (another connection owns it, or the bus's policy forbids it), or the name was taken from us.
void name_lost(GDBusConnection *connection, const gchar *name, gpointer user_data)
{
    simulator *sim = static_cast<simulator *>(user_data);
    if (connection == nullptr || g_dbus_connection_is_closed(connection))
        fprintf(stderr,
                "stream-simulator: the bus closed the connection (its daemon ended?), %s %s\n",
                sim->owned ? "losing" : "before owning", name);
    else if (sim->owned)
        fprintf(stderr, "stream-simulator: lost %s to another connection\n", name);
    else
        fprintf(stderr,
                "stream-simulator: could not own %s: another connection owns it, or the bus "
                "refused or never answered the request\n",
                name);
    sim->exit_status = 1;
    g_main_loop_quit(sim->loop);
}

// SIGHUP: loads the fixture afresh, so the next GetManagedObjects answers the edited streams.
// A fixture that no longer loads leaves the streams as they were.
gboolean reload(gpointer user_data)
{
    simulator *sim = static_cast<simulator *>(user_data);
    simulated_service fresh;
    g_autoptr(GError) error = nullptr;
    if (!load_service(sim->fixture, sim->generated, &fresh, &error)) {
        fprintf(stderr, "stream-simulator: reload failed, streams unchanged: %s\n", error->message);
        free_service(&fresh);
        return G_SOURCE_CONTINUE;
    }
    free_service(&sim->service);
    sim->service = std::move(fresh);
    printf("stream-simulator: reloaded: %zu objects\n", sim->service.streams.size());
    fflush(stdout);
    return G_SOURCE_CONTINUE;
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
        {"fault", 'f', 0, G_OPTION_ARG_STRING, &opts->fault,
         "Misbehave: none, no-manager, exit-on-call, never-answer, wrong-type, malformed, error",
         "MODE"},
        {"seed", 's', 0, G_OPTION_ARG_INT, &opts->seed, "Seed of the malformed answers", "N"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_autoptr(GOptionContext) context = g_option_context_new("[FIXTURE.json]");
    g_option_context_set_summary(context, "Publishes simulated RTP streams on D-Bus.\n"
                                          "SIGHUP reloads FIXTURE.json.");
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
    if (opts.fault != nullptr && !parse_fault(opts.fault, &sim.mode)) {
        fprintf(stderr, "stream-simulator: unknown fault mode %s\n", opts.fault);
        return 2;
    }
    sim.fixture = opts.fixture;
    sim.generated = static_cast<unsigned>(opts.count);
    sim.random = g_rand_new_with_seed(static_cast<guint32>(opts.seed));
    sim.unanswered = g_ptr_array_new_with_free_func(g_object_unref);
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
    const guint registration =
        sim.mode == fault::no_manager
            ? G_MAXUINT
            : g_dbus_connection_register_object(bus, streamer_manager_path, node->interfaces[0],
                                                &object_manager_vtable, &sim, nullptr, &error);
    if (registration == 0) {
        fprintf(stderr, "stream-simulator: %s\n", error->message);
        return 1;
    }

    sim.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, stop, &sim);
    g_unix_signal_add(SIGINT, stop, &sim);
    g_unix_signal_add(SIGHUP, reload, &sim);
    const guint owner =
        g_bus_own_name_on_connection(bus, streamer_bus_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     name_acquired, name_lost, &sim, nullptr);
    g_main_loop_run(sim.loop);

    g_bus_unown_name(owner);
    if (sim.mode != fault::no_manager)
        (void)g_dbus_connection_unregister_object(bus, registration);
    g_ptr_array_unref(sim.unanswered);
    g_rand_free(sim.random);
    g_free(opts.fault);
    (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_main_loop_unref(sim.loop);
    free_service(&sim.service);
    g_free(opts.address);
    g_free(opts.fixture);
    return sim.exit_status;
}
