// The secret stores: the memory fake and the Secret Service of the session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/secret_store.h"

namespace platform {
namespace {

// The same contract for both stores.
void exercise(SecretStore& store, const std::string& service) {
  const std::string other = service + "-other";
  EXPECT_EQ(store.get(service, "provider:a").value(), std::nullopt);
  EXPECT_FALSE(store.remove(service, "provider:a").value());
  EXPECT_TRUE(store.list(service).value().empty());

  ASSERT_TRUE(store.set(service, "provider:a", "secret-a").ok());
  ASSERT_TRUE(store.set(service, "provider:b", "s\xC3\xA9" "cret b with spaces").ok());
  ASSERT_TRUE(store.set(other, "provider:a", "other-a").ok());
  ASSERT_TRUE(store.set(service, "provider:a", "secret-a2").ok());  // replaces

  EXPECT_EQ(store.get(service, "provider:a").value(), "secret-a2");
  EXPECT_EQ(store.get(service, "provider:b").value(), "s\xC3\xA9" "cret b with spaces");
  EXPECT_EQ(store.get(other, "provider:a").value(), "other-a");
  auto listed = store.list(service).value();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"provider:a", "provider:b"}));

  EXPECT_TRUE(store.remove(service, "provider:a").value());
  EXPECT_FALSE(store.remove(service, "provider:a").value());
  EXPECT_EQ(store.get(other, "provider:a").value(), "other-a");
  EXPECT_TRUE(store.remove(service, "provider:b").value());
  EXPECT_TRUE(store.remove(other, "provider:a").value());
  EXPECT_TRUE(store.list(service).value().empty());
}

TEST(SecretStore, MemoryStore) {
  auto store = make_memory_secret_store();
  exercise(*store, "Corvalent");
}

TEST(SecretStore, SecretServiceOfTheSession) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus with a Secret Service";
  exercise(*system_secret_store(), "velquin-platform-test-" + std::to_string(::getpid()));
}

TEST(SecretStore, NoSessionBusNamesTheRemedy) {
  const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* old_run = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> bus = old_bus ? std::optional<std::string>(old_bus) : std::nullopt;
  std::optional<std::string> run = old_run ? std::optional<std::string>(old_run) : std::nullopt;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-velquin-runtime", 1);
  auto store = system_secret_store();
  auto r = store->set("Corvalent", "provider:a", "sk-SECRET");
  auto l = store->list("Corvalent");
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
  if (run) {
    ::setenv("XDG_RUNTIME_DIR", run->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SecretError::Kind::Unavailable);
  EXPECT_EQ(r.error().message(),
            "no Secret Service is reachable (there is no session bus); start and unlock a keyring that offers the "
            "Secret Service (such as GNOME Keyring or KeePassXC), then try again");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().kind, SecretError::Kind::Unavailable);
}

}  // namespace
}  // namespace platform
