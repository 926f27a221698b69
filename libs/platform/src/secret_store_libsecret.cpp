// Secret Service backend (libsecret). One item per (service, target) in the default
// collection; both are item attributes, so listing needs no unlocked secret.
#include <libsecret/secret.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/secret_store.h"

namespace platform {

namespace {

// The static lives for the whole run, so the returned pointer stays valid. The null entry ends the
// attribute list. With SECRET_SCHEMA_NONE libsecret also matches on the schema name, and list()
// searches by it, so a renamed schema would no longer find the keys already stored.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.velquin.ProviderKey",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Shared by two limits: Deadline counts it in seconds, and list() passes it to D-Bus in
// milliseconds (20 * 1000 = 20000).
constexpr int kDeadlineSeconds = 20;

constexpr const char* kRemedy =
    "start and unlock a keyring that offers the Secret Service (such as GNOME Keyring or KeePassXC), then try again";

SecretError unavailable(const std::string& why) {
  return {SecretError::Kind::Unavailable, "no Secret Service is reachable (" + why + "); " + kRemedy};
}

// GLib would try to launch a bus of its own when none is configured; report it instead.
std::optional<SecretError> check_bus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return std::nullopt;
  // Without the variable, a socket at the runtime directory's bus path still counts, for instance
  // /run/user/1000/bus; a plain file of that name does not.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR")) {
    struct stat st {};
    std::string bus = std::string(run) + "/bus";
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::nullopt;
  }
  return unavailable("there is no session bus");
}

// D-Bus's own words name object paths ("/org/freedesktop/secrets/aliases/default"), which tell
// a user nothing: such a message means the keyring has no collection to keep keys in.
std::string plain(std::string msg) {
  if (msg.find("/org/freedesktop/") == std::string::npos) return msg;
  return "the keyring has no default collection to keep keys in (none was set up, or it was removed)";
}

// A keyring that is locked (and could not be unlocked: no one was there to answer its prompt).
bool is_locked(GError* e) {
  if (!e) return false;
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return true;
  // Null unless the error came from a D-Bus peer; otherwise a new string to free, and g_free
  // accepts null.
  gchar* remote = g_dbus_error_get_remote_error(e);
  const bool locked = remote && std::string_view(remote) == "org.freedesktop.Secret.Error.IsLocked";
  g_free(remote);
  return locked || (e->message && std::string_view(e->message).find("locked collection") != std::string_view::npos);
}

// Takes ownership of e and frees it on each path, so callers must not touch it afterwards. A null
// e is allowed and yields a Failure with "unknown error".
SecretError from_gerror(GError* e) {
  if (is_locked(e)) {
    g_error_free(e);
    return {SecretError::Kind::Unavailable,
            "your keyring is locked, so the API key could not be read or stored. Unlock it (log in to the desktop "
            "again, or open your keyring app, such as Passwords and Keys or KeePassXC) and try again"};
  }
  std::string msg = plain(e && e->message ? e->message : "unknown error");
  bool cancelled = e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  bool no_service = e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR ||
                          g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                          g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT));
  if (e) g_error_free(e);
  // Has to come before no_service: a cancelled call is also in the G_IO_ERROR domain and would
  // otherwise be reported with GLib's own message instead of the timeout.
  if (cancelled) {
    return unavailable("it did not answer within " + std::to_string(kDeadlineSeconds) +
                       " seconds; the keyring may be waiting to be unlocked");
  }
  if (no_service) return unavailable(msg);
  return {SecretError::Kind::Failure, "the Secret Service refused the request: " + msg};
}

// Cancels the call after the deadline, so a keyring waiting for an unlock prompt nobody
// answers cannot block a command forever.
class Deadline {
 public:
  Deadline() : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this] {
      std::unique_lock lock(mu_);
      // wait_for returns the predicate's value, so false means the time ran out with done_ still
      // unset. The predicate also covers spurious wakeups and a destructor that notified before
      // the wait began.
      if (!cv_.wait_for(lock, std::chrono::seconds(kDeadlineSeconds), [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  // Sets the flag under the lock, wakes the watcher and joins it, so a quick call ends at once
  // instead of waiting out the 20 seconds. The cancellable is released only after the join,
  // because the watcher may still be cancelling it.
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

// Holds no state between calls. Each operation checks the bus first, copies its string_views into
// std::string because the C functions need NUL-terminated text, and then opens a Deadline that
// lasts until it returns.
class LibsecretStore : public SecretStore {
 public:
  // Listing asks the service directly (SearchItems, then each item's Attributes): it needs
  // no unlocked secret, and it avoids the item proxies libsecret builds, which GLib 2.74 leaks.
  vq::Result<std::vector<std::string>, SecretError> list(std::string_view service) override {
    if (auto e = check_bus()) return vq::fail(*e);
    std::string svc(service);
    GError* err = nullptr;
    // One Deadline covers the connection, the search and the attribute reads together, so a long
    // list does not get 20 seconds per item.
    Deadline d;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, d.get(), &err);
    if (!bus) return vq::fail(from_gerror(err));
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    // libsecret records the schema name under this attribute, so items of other programs that also
    // use a "service" attribute are not matched.
    g_variant_builder_add(&attrs, "{ss}", "xdg:schema", schema()->name);
    g_variant_builder_add(&attrs, "{ss}", "service", svc.c_str());
    // The builder is consumed by g_variant_new and its floating result by the call, so neither is
    // released here.
    GVariant* found = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
        g_variant_new("(a{ss})", &attrs), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, kDeadlineSeconds * 1000,
        d.get(), &err);
    if (!found) {
      g_object_unref(bus);
      return vq::fail(from_gerror(err));
    }
    std::vector<std::string> paths;
    for (int part = 0; part < 2; ++part) {  // unlocked, then locked items
      GVariant* list = g_variant_get_child_value(found, part);
      GVariantIter it;
      g_variant_iter_init(&it, list);
      // "&o" lends a pointer into found, so each path is copied before found is released.
      const gchar* path = nullptr;
      while (g_variant_iter_next(&it, "&o", &path)) paths.emplace_back(path);
      g_variant_unref(list);
    }
    g_variant_unref(found);

    std::vector<std::string> out;
    for (const auto& path : paths) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.secrets", path.c_str(), "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, kDeadlineSeconds * 1000, d.get(), &err);
      if (!reply) {
        // An item deleted between the search and this call is simply gone.
        if (err && g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
          // Resets err to null, which the next call with it requires.
          g_clear_error(&err);
          continue;
        }
        g_object_unref(bus);
        return vq::fail(from_gerror(err));
      }
      GVariant* boxed = nullptr;
      g_variant_get(reply, "(v)", &boxed);
      // "&s" lends pointers into boxed, and an absent attribute leaves its pointer null; such an
      // item is skipped.
      const gchar* target = nullptr;
      const gchar* item_service = nullptr;
      g_variant_lookup(boxed, "target", "&s", &target);
      g_variant_lookup(boxed, "service", "&s", &item_service);
      if (target && item_service && svc == item_service) out.emplace_back(target);
      g_variant_unref(boxed);
      g_variant_unref(reply);
    }
    g_object_unref(bus);
    return out;
  }

  vq::Result<std::optional<std::string>, SecretError> get(std::string_view service, std::string_view target) override {
    if (auto e = check_bus()) return vq::fail(*e);
    std::string svc(service), tgt(target);
    GError* err = nullptr;
    Deadline d;
    gchar* secret = secret_password_lookup_sync(schema(), d.get(), &err, "service", svc.c_str(), "target", tgt.c_str(),
                                                nullptr);
    // A null secret alone means no such item, so only err tells a failure from an absent key.
    if (err) {
      if (secret) secret_password_free(secret);
      return vq::fail(from_gerror(err));
    }
    if (!secret) return std::optional<std::string>{};
    std::optional<std::string> out{std::string(secret)};
    secret_password_free(secret);  // wipes the copy libsecret handed us
    return out;
  }

  vq::Result<void, SecretError> set(std::string_view service, std::string_view target, std::string_view secret) override {
    if (auto e = check_bus()) return vq::fail(*e);
    // The value is passed on as a C string, which would end at the first NUL: "ab\0cd" would be
    // stored as "ab".
    if (secret.find('\0') != std::string_view::npos) {
      return vq::fail(SecretError{SecretError::Kind::Failure, "a secret cannot contain a NUL character"});
    }
    std::string svc(service), tgt(target), value(secret);
    std::string label = "Velquin API key " + tgt + " (" + svc + ")";
    GError* err = nullptr;
    Deadline d;
    // An item with the same service and target is replaced rather than duplicated.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), d.get(),
                                             &err, "service", svc.c_str(), "target", tgt.c_str(), nullptr);
    std::fill(value.begin(), value.end(), '\0');
    if (err || !ok) return vq::fail(from_gerror(err));
    return {};
  }

  vq::Result<bool, SecretError> remove(std::string_view service, std::string_view target) override {
    if (auto e = check_bus()) return vq::fail(*e);
    std::string svc(service), tgt(target);
    GError* err = nullptr;
    Deadline d;
    gboolean removed = secret_password_clear_sync(schema(), d.get(), &err, "service", svc.c_str(), "target",
                                                  tgt.c_str(), nullptr);
    // False is also returned on failure, so err is checked first; without it, false means nothing
    // matched.
    if (err) return vq::fail(from_gerror(err));
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() {
  // Built on first use, once even with concurrent callers, and shared by them.
  static std::shared_ptr<SecretStore> instance = std::make_shared<LibsecretStore>();
  return instance;
}

}  // namespace platform
