// The secret stores: the memory fake and the Secret Service of the session.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// A keyring that is locked is said to be locked, with what to do, not in the Secret Service's
// words ("Cannot create an item in a locked collection"). The keyring runs on a bus of this
// test's own, and the store is asked from a fresh run of this program (GLib keeps the first
// session bus a process opens), so the session's keyring is never locked.
TEST(SecretStore, ALockedKeyringIsSaidToBeLocked) {
  for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon", "/usr/bin/gdbus"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  char folder[] = "/tmp/vq-locked-keyring-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir = folder;
  // Whatever happens below, nothing this test started outlives it.
  struct Cleanup {
    std::string dir;
    pid_t bus = 0, keyring = 0;
    ~Cleanup() {
      if (keyring > 0) ::kill(keyring, SIGKILL);
      if (bus > 0) {
        ::kill(bus, SIGKILL);
        ::waitpid(bus, nullptr, 0);
      }
      std::system(("rm -rf '" + dir + "'").c_str());
    }
  } cleanup{dir};
  ASSERT_EQ(::mkdir((dir + "/run").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/data").c_str(), 0700), 0);

  // The bus, in the foreground as a child of this test: its address comes on a pipe.
  int address_pipe[2];
  ASSERT_EQ(::pipe(address_pipe), 0);
  cleanup.bus = ::fork();
  ASSERT_GE(cleanup.bus, 0);
  if (cleanup.bus == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(address_pipe[1], 3);
    // Nor for the password prompt the bus would start for the keyring.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr);
    ::_exit(127);
  }
  ::close(address_pipe[1]);
  std::string address;
  char c;
  while (::read(address_pipe[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(address_pipe[0]);
  ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";

  auto output = [](const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  };
  // Only this test's bus and folders; not the session keyring's control folder, and no display
  // on which the keyring could ask for its password (as on a desktop where nobody answers).
  const std::string env = "env -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK -u DISPLAY -u WAYLAND_DISPLAY "
                          "DBUS_SESSION_BUS_ADDRESS='" + address +
                          "' XDG_RUNTIME_DIR='" + dir + "/run' XDG_DATA_HOME='" + dir + "/data' ";
  const std::string bus_call = env + "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                                     "--method org.freedesktop.DBus.";
  ASSERT_EQ(std::system((env + "sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets' >/dev/null 2>&1").c_str()), 0);
  bool owned = false;
  for (int i = 0; i < 500 && !owned; ++i) {
    owned = output(bus_call + "NameHasOwner org.freedesktop.secrets 2>/dev/null").find("true") != std::string::npos;
    if (!owned) ::usleep(20'000);
  }
  ASSERT_TRUE(owned) << "the keyring did not come up";
  const std::string keyring = output(bus_call + "GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null");
  const auto digits = keyring.find_first_of("0123456789");
  cleanup.keyring = digits == std::string::npos ? 0 : static_cast<pid_t>(std::atol(keyring.c_str() + digits));
  ASSERT_GT(cleanup.keyring, 0) << keyring;
  ASSERT_EQ(std::system((env + "gdbus call --session --dest org.freedesktop.secrets --object-path "
                               "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                               "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null 2>&1").c_str()),
            0);
  EXPECT_EQ(std::system((env + "VQ_LOCKED_KEYRING_ASKED=1 '" + self +
                         "' --gtest_filter=SecretStore.LockedKeyringAnswer >/dev/null 2>&1").c_str()),
            0)
      << "the store did not say that the keyring is locked (run SecretStore.LockedKeyringAnswer)";
}

// Run by the test above, with a locked keyring on the session bus it names.
TEST(SecretStore, LockedKeyringAnswer) {
  if (!std::getenv("VQ_LOCKED_KEYRING_ASKED")) GTEST_SKIP() << "run by SecretStore.ALockedKeyringIsSaidToBeLocked";
  auto set = system_secret_store()->set("velquin-locked", "provider:a", "sk-SECRET");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().kind, SecretError::Kind::Unavailable);
  EXPECT_EQ(set.error().message(),
            "your keyring is locked, so the API key could not be read or stored. Unlock it (log in to the desktop "
            "again, or open your keyring app, such as Passwords and Keys or KeePassXC) and try again");
}

}  // namespace
}  // namespace platform
