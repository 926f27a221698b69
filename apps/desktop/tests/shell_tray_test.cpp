// The tray icon against a status-notifier host on the private session bus: a small watcher
// stands in for the desktop's panel, the test reads the icon's menu over D-Bus and clicks its
// items as the panel would.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell_x_support.h"
#include "test_support/temp_dir.h"

// Drives a desktop application's tray icon end to end from a second process. FakeWatcher claims
// the panel's bus name on its own thread and keeps the sender and path each item registers with.
// The tests start the application after the watcher is up, wait for item(), then go from the
// item's "Menu" property through menu_entries() to a dbusmenu "clicked" event sent with call().
// What they check is the outcome outside the menu: exit code and stderr in one test, keyboard
// focus and typed keys in the other.
extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// GDBus routes and type-checks incoming calls against this description, so the handler below can
// unpack a "(s)" argument without testing its type first.
const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// A status-notifier watcher with a host, on its own thread and main context.
class FakeWatcher {
 public:
  FakeWatcher() {
    // Started in the body, not the initializer list: thread_ is declared before the mutex, the
    // condition variables and the flags that run() uses, and here they are all constructed.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // Waits until run() has tried to take the name, so owned() gives a settled answer right after
    // construction. Seeing ready_ under the mutex also makes the context_ and loop_ pointers
    // written by the other thread visible here. The wait ends after 10 seconds at the latest.
    ready_cv_.wait_for(lock, 10s, [this] { return ready_; });
  }
  ~FakeWatcher() {
    // The quit goes through the loop's own context; run() then falls out of g_main_loop_run and
    // frees what it made, and join() waits for that before the members are destroyed.
    if (loop_) g_main_context_invoke(context_, +[](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  // (sender, object path) of the first registered item, waiting for it.
  std::optional<std::pair<std::string, std::string>> item(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so an item that registered before this call is
    // returned at once. A timeout gives nullopt, which the tests report as an icon that never
    // registered.
    if (!item_cv_.wait_for(lock, limit, [this] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
  }

 private:
  void run() {
    context_ = g_main_context_new();
    // Must come before the object is registered: GDBus delivers an object's calls to the context
    // that was the thread default at registration, and here that is the one loop_ runs.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer self) {
          auto* w = static_cast<FakeWatcher*>(self);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* arg = nullptr;
            g_variant_get(params, "(&s)", &arg);
            // An item may register with an object path or with a bus name. "/a/b" is kept as the
            // path; ":1.42" does not start with a slash, so the conventional "/StatusNotifierItem"
            // is used. The destination is the message's sender in both cases.
            std::string path = arg && arg[0] == '/' ? arg : "/StatusNotifierItem";
            {
              // The lock covers only the append and is released before the notify, so a thread
              // woken in item() can take the mutex straight away.
              std::lock_guard lock(w->mutex_);
              w->items_.emplace_back(sender ? sender : "", path);
            }
            w->item_cv_.notify_all();
          }
          // Both declared methods return nothing, so they share this empty reply; a host
          // registration is acknowledged and otherwise ignored. The caller would wait for its
          // timeout without it.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer self) -> GVariant* {
          auto* w = static_cast<FakeWatcher*>(self);
          std::string p(prop);
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          // The one declared property left is the item list. Each entry joins sender and path, so
          // ":1.42" with "/StatusNotifierItem" reads ":1.42/StatusNotifierItem".
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          std::lock_guard lock(w->mutex_);
          for (auto& [s, path] : w->items_) g_variant_builder_add(&b, "s", (s + path).c_str());
          return g_variant_builder_end(&b);
        },
        nullptr, {}};
    if (bus && info) {
      // The object is exported before the name is requested, so a client that reacts to the name's
      // appearance already finds something to call.
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      // Flag 4 asks the bus not to queue this connection. If another watcher holds the name the
      // request fails at once, instead of leaving this one waiting to inherit it later.
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        std::lock_guard lock(mutex_);
        // Reply 1 means this connection became the primary owner; a name held elsewhere gives 3.
        // owned_ then stays false and the tests skip.
        owned_ = code == 1;
        g_variant_unref(r);
      }
    }
    {
      // Set even when the bus or the name could not be had, so the constructor returns promptly
      // and the caller learns the result from owned().
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus) g_object_unref(bus);
    if (info) g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards ready_, owned_ and items_, which the watcher thread writes and the test thread reads.
  std::mutex mutex_;
  std::condition_variable ready_cv_, item_cv_;
  bool ready_ = false;
  bool owned_ = false;
  // In order of registration; entries are only added, and item() hands out the first.
  std::vector<std::pair<std::string, std::string>> items_;
};

struct MenuEntry {
  int id;
  std::string label;
};

// Blocking call with a 5 second limit. An error is recorded as a test failure without stopping the
// test, and null comes back, so callers check the result before unpacking it. A non-null reply
// belongs to the caller, who must unref it. A null reply_type accepts a reply of any type.
GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* params, const char* reply_type) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, params,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &error);
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return r;
}

std::string item_property(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* name) {
  GVariant* r = call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!r) return "";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  // "Menu" is normally an object path and "Id" a plain string, so both types are read. Another
  // type gives "", the same as a failed call. The text is copied before the variant that owns it
  // is released.
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::vector<MenuEntry> menu_entries(GDBusConnection* bus, const std::string& dest, const std::string& menu_path) {
  std::vector<MenuEntry> out;
  const char* props[] = {nullptr};
  GVariant* r = call(bus, dest, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii^as)", 0, -1, props), "(u(ia{sv}av))");
  if (!r) return out;
  // The reply is (revision, layout) and a layout is (id, properties, children), so child 1 and
  // then its child 2 reach the top-level entries. Deeper submenus are not walked.
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children travel as an array of variants, so each has to be unboxed before its id and
    // properties can be read.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* child_props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    child_props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    MenuEntry e{id, ""};
    // An entry without a label, such as a separator, stays in the list with an empty one and so
    // counts towards the size the tests expect. "&s" borrows the text, which e.label copies before
    // child_props is released.
    if (g_variant_lookup(child_props, "label", "&s", &label) && label) e.label = label;
    out.push_back(e);
    g_variant_unref(child_props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// A file that is missing or empty gives "", so it can be used in a failure message without a
// check.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ShellTray, MenuHasShowAndQuitAndQuitEndsTheApplication) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs an X display and a session bus (run under tools/dev/with-services.sh)";
  }
  FakeWatcher watcher;
  if (!watcher.owned()) GTEST_SKIP() << "a status-notifier watcher already runs on this bus";

  test_support::TempDir temp("vq-shell-tray");
  const fs::path root = temp.path();
  for (const char* d : {"home", "run", "data", "config"}) fs::create_directories(root / d);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Drops the caller's own settings and folders, which also avoids two values for the names
    // added below. DISPLAY and DBUS_SESSION_BUS_ADDRESS pass through, so the child reaches the
    // same bus as the watcher.
    if (kv.rfind("CVL_", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0) continue;
    env.push_back(kv);
  }
  for (std::string kv : {"HOME=" + (root / "home").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
                         "XDG_DATA_HOME=" + (root / "data").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                         std::string("CVL_NO_AUTOSTART=1"), std::string("NO_AT_BRIDGE=1")}) {
    env.push_back(kv);
  }
  std::vector<char*> envp;
  // These pointers go into the strings of env, so env must be complete before this loop and stay
  // unchanged until posix_spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string err_file = (root / "stderr.txt").string();
  // Standard error goes to a file so that failure messages can quote it and the last check can
  // search it.
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string exe = VELQUIN_EXECUTABLE;
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  auto item = watcher.item();
  std::optional<int> code;
  if (item) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const auto& [dest, path] = *item;
    EXPECT_EQ(item_property(bus, dest, path, "Id"), "velquin");
    EXPECT_EQ(item_property(bus, dest, path, "Title"), "Velquin");
    // The image: the application's icon, by name, from the folder the application wrote it to.
    EXPECT_EQ(item_property(bus, dest, path, "IconName"), "velquin");
    const std::string icons = item_property(bus, dest, path, "IconThemePath");
    // rfind with position 0 matches only at the start, so this asks that the icon folder lies
    // below the temporary HOME.
    EXPECT_EQ(icons.rfind((root / "home").string(), 0), 0u) << icons;
    if (!icons.empty()) {
      std::ifstream png(fs::path(icons) / "velquin.png", std::ios::binary);
      std::string magic(8, '\0');
      png.read(magic.data(), 8);
      // The PNG signature, with its length given explicitly. A missing or short file leaves zero
      // bytes in magic and the comparison fails.
      EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
    }
    const std::string menu = item_property(bus, dest, path, "Menu");
    ASSERT_FALSE(menu.empty());
    auto entries = menu_entries(bus, dest, menu);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].label, "Show Velquin");
    EXPECT_EQ(entries[1].label, "Quit Velquin");

    // "Quit Velquin" ends the process with exit code 0.
    GVariant* r = call(bus, dest, menu, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", entries[1].id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
    g_object_unref(bus);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG lets the loop keep its own 60 second deadline; a blocking wait would hang the test
      // if the application ignored the click.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Death by a signal is mapped to 128 plus its number, as shells do: signal 11 gives 139,
        // which cannot pass for a clean exit.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  } else {
    ADD_FAILURE() << "the tray icon never registered: " << read_text(root / "stderr.txt");
  }
  // Reached without a code when the icon never registered or the process outlived the deadline. It
  // is killed and reaped, and code stays empty, so the comparison with 0 below fails.
  if (!code) {
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
  }
  EXPECT_EQ(code, std::optional<int>(0)) << read_text(root / "stderr.txt");
  EXPECT_EQ(read_text(root / "stderr.txt").find("tray icon unavailable"), std::string::npos);
}

// "Show Velquin" while the user types in another application: the tray's activation is the user's
// request, and the overlay gets the keyboard.
TEST(ShellTray, ShowVelquinGivesTheOverlayTheKeyboard) {
  // DISPLAY is not required here, because the test brings up a display of its own.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (run under tools/dev/with-services.sh)";
  FakeWatcher watcher;
  if (!watcher.owned()) GTEST_SKIP() << "a status-notifier watcher already runs on this bus";
  shell_x::PrivateDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  const std::string& d = display.name();
  test_support::TempDir temp("vq-shell-tray");
  shell_x::Client client(d);
  // Declared last, so it is destroyed first, while its folder, the display and the watcher still
  // exist.
  shell_x::Velquin app(temp.path(), d, {}, {}, {"CVL_NO_TRAY"});
  const xcb_window_t overlay = shell_x::overlay_of(app);
  ASSERT_NE(overlay, 0u);
  shell_x::page_settled(app);
  const xcb_window_t other = shell_x::working_elsewhere(client, d);
  // Checks the starting point: if the overlay already had the focus, the check after the click
  // would pass without "Show Velquin" having done anything.
  ASSERT_TRUE(client.within(client.focus(), other));

  auto item = watcher.item();
  ASSERT_TRUE(item) << "the tray icon never registered: " << app.errors();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const auto& [dest, path] = *item;
  const std::string menu = item_property(bus, dest, path, "Menu");
  auto entries = menu_entries(bus, dest, menu);
  ASSERT_EQ(entries.size(), 2u);
  // An assertion that stops the test, since this entry's id is what gets clicked next.
  ASSERT_EQ(entries[0].label, "Show Velquin");
  GVariant* r = call(bus, dest, menu, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", entries[0].id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r) g_variant_unref(r);
  g_object_unref(bus);

  // The click's reply does not show that the application has acted on it, so the test waits for
  // the traced "show" event and only then polls the focus.
  ASSERT_TRUE(app.wait_for([](const shell_x::json& j) { return j["trace"] == "event" && j["payload"] == "show"; }))
      << app.errors();
  EXPECT_TRUE(shell_x::eventually([&] { return client.within(client.focus(), overlay); }))
      << "the keyboard stayed with window " << client.focus() << " (the other application: " << other << ")";
  // The count is taken just before typing; an unchanged count afterwards shows that none of "xyz"
  // reached the other application, a check on real input besides the reported focus.
  const int typed = client.keys();
  ASSERT_EQ(shell_x::on_display(d, "xdotool type xyz"), 0);
  EXPECT_EQ(client.keys(), typed) << "the typing went to the other application";
  EXPECT_EQ(shell_x::status_of(app)["non_activating"], false);
}

}  // namespace
