// The API key store over the memory backend, and once against the real Secret Service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/events.h"
#include "platform/secret_store.h"
#include "settings/keystore.h"
#include "test_support/scoped_env.h"

namespace settings::keystore {
namespace {

using test_support::EnvVar;

// Every test here runs over its own memory store.
class KeyStoreTest : public ::testing::Test {
 protected:
  // The fixture keeps its own pointer to the store, so tests can plant raw entries or inspect them
  // behind the key store's back.
  void SetUp() override {
    backend_ = platform::make_memory_secret_store();
    set_backend_for_tests(backend_);
  }
  // The backend is a setting of the whole process; without this reset, later tests would go on
  // using this test's store.
  void TearDown() override { set_backend_for_tests(nullptr); }
  std::shared_ptr<platform::SecretStore> backend_;
};

// A store whose every call fails, to check the error texts.
class FailingStore : public platform::SecretStore {
 public:
  // The error is kept and handed out again on each call, so one object serves a whole series of
  // operations.
  explicit FailingStore(platform::SecretError e) : e_(std::move(e)) {}
  vq::Result<std::vector<std::string>, platform::SecretError> list(std::string_view) override { return vq::fail(e_); }
  vq::Result<std::optional<std::string>, platform::SecretError> get(std::string_view, std::string_view) override {
    return vq::fail(e_);
  }
  vq::Result<void, platform::SecretError> set(std::string_view, std::string_view, std::string_view) override {
    return vq::fail(e_);
  }
  vq::Result<bool, platform::SecretError> remove(std::string_view, std::string_view) override { return vq::fail(e_); }

 private:
  platform::SecretError e_;
};

TEST(ServiceName, TrimmedOverrideOrDefault) {
  struct Case {
    const char* value;
    const char* service;
  } cases[] = {{nullptr, "Corvalent"}, {"", "Corvalent"}, {" \t ", "Corvalent"}, {"  team.keys \n", "team.keys"},
               {"\xFF\xFE", "Corvalent"}};
  // Trimming comes before the check for an empty name, so " \t " counts as no override, while "
  // team.keys \n" becomes "team.keys". A value that is not valid UTF-8 also falls back to the
  // default.
  for (const auto& c : cases) {
    EnvVar v("CVL_KEYSTORE_SERVICE", c.value);
    // The null case needs its own text, since a null char pointer must not be streamed.
    EXPECT_EQ(service_name(), c.service) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(KeyStoreTest, RoundTripUnderTheOpenedService) {
  // Clears the developer's own override, because the checks below spell out the default service
  // name.
  EnvVar v("CVL_KEYSTORE_SERVICE", nullptr);
  auto ks = open_key_store();
  ASSERT_TRUE(ks.ok());
  EXPECT_EQ(ks.value().service(), "Corvalent");

  // A key that was never stored is a successful answer with no value, not an error. Deleting one
  // likewise succeeds and returns false.
  EXPECT_EQ(get_api_key(ks.value(), "openai-chat").value(), std::nullopt);
  EXPECT_FALSE(delete_api_key(ks.value(), "openai-chat").value());

  ASSERT_TRUE(set_api_key(ks.value(), "openai-chat", "sk-first").ok());
  ASSERT_TRUE(set_api_key(ks.value(), "openai-chat", " sk-second ").ok());  // stored exactly as given
  EXPECT_EQ(get_api_key(ks.value(), "openai-chat").value(), " sk-second ");
  // Looks at the raw entry: the key store files the id "openai-chat" under the target
  // "provider:openai-chat", and the spaces around the key survive.
  EXPECT_EQ(backend_->get("Corvalent", "provider:openai-chat").value(), " sk-second ");

  // Listings use a longer name than the backend does: the target, a dot and the service, here
  // "provider:openai-chat" plus ".Corvalent".
  EXPECT_EQ(list_key_ids("Corvalent").value(), (std::vector<StoredKey>{{"provider:openai-chat.Corvalent", "openai-chat"}}));
  EXPECT_TRUE(delete_api_key(ks.value(), "openai-chat").value());
  EXPECT_FALSE(delete_api_key(ks.value(), "openai-chat").value());
  EXPECT_TRUE(list_key_ids("Corvalent").value().empty());
}

TEST_F(KeyStoreTest, KeysThatCannotBeStored) {
  auto ks = open_key_store().value();
  // Exactly at the limit, which counts UTF-16 units. One more character is refused in the cases
  // below.
  std::string max_ascii(1280, 'k');
  EXPECT_TRUE(ks.set_api_key("a", max_ascii).ok());
  std::string emoji_640;  // 640 characters outside the BMP are 1280 UTF-16 units
  // Each of these characters takes four bytes in UTF-8 but two UTF-16 units, so 640 of them reach
  // 1,280 units with 2,560 bytes. A limit on bytes would refuse this key, and one on characters
  // would let twice as many through.
  for (int i = 0; i < 640; ++i) emoji_640 += "\xF0\x9F\x94\x91";
  EXPECT_TRUE(ks.set_api_key("b", emoji_640).ok());

  struct Case {
    std::string key;
    std::string error;
  } cases[] = {
      // Said in the page's own count of characters.
      {std::string(1281, 'k'),
       "key store: the API key is longer than any API key (1,281 characters; the key store keeps at most 1,280). "
       "Check that only the key was pasted"},
      {emoji_640 + "k",
       "key store: the API key is longer than any API key (1,281 characters; the key store keeps at most 1,280). "
       "Check that only the key was pasted"},
      {"sk-abc\n", "key store: the API key contains a control character such as a line break or tab; paste the key again without it"},
      {"sk\r\nX-Evil: 1", "key store: the API key contains a control character such as a line break or tab; paste the key again without it"},
      {"sk\tabc", "key store: the API key contains a control character such as a line break or tab; paste the key again without it"},
      {"sk\x7F", "key store: the API key contains a control character such as a line break or tab; paste the key again without it"},
      {"sk\xC2\x85", "key store: the API key contains a control character such as a line break or tab; paste the key again without it"},
      {std::string("sk\0x", 4), "key store: the API key contains a control character such as a line break or tab; paste the key again without it"},
      {"sk\xFF", "key store: the API key is not valid UTF-8 text; paste it again"},
  };
  for (const auto& c : cases) {
    // A key with a line break at its end is refused rather than trimmed, in line with storing keys
    // exactly as given. The C2 85 case is a control character beyond ASCII, U+0085, so a check of
    // single bytes below 0x20 would miss it.
    auto r = ks.set_api_key("c", c.key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // All refused keys used the id "c", so an empty result shows that none of them reached the
  // store.
  EXPECT_EQ(ks.get_api_key("c").value(), std::nullopt);
}

TEST_F(KeyStoreTest, OversizedServiceName) {
  // Built directly rather than through open_key_store, so that the service name can be chosen
  // without the environment.
  KeyStore ks(std::string(32767, 's'), backend_);
  const std::string text = "key store: Value of 'target' is longer than the platform limit of 32767 chars";
  EXPECT_EQ(ks.get_api_key("a").error().message(), text);
  EXPECT_EQ(ks.set_api_key("a", "k").error().message(), text);
  EXPECT_EQ(ks.delete_api_key("a").error().message(), text);
  // The 11 are the characters around the service in the full name: "provider:" has nine, the id
  // "a" one and the dot one. This service therefore gives a name of exactly 32,767, which still
  // passes; the longer one above comes to 32,778.
  EXPECT_TRUE(KeyStore(std::string(32767 - 11, 's'), backend_).set_api_key("a", "k").ok());
}

TEST_F(KeyStoreTest, StoredBytesThatAreNotUtf8) {
  // Planted through the backend because set_api_key refuses such bytes. C3 opens a two-byte
  // sequence that never ends, and reading it must give an error instead of handing on broken text.
  ASSERT_TRUE(backend_->set("Corvalent", "provider:x", "\xC3").ok());
  auto r = KeyStore("Corvalent", backend_).get_api_key("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "key store: Password data is not valid UTF-8");
}

TEST(ParseKeyTarget, OnlyProviderKeysOfTheService) {
  struct Case {
    const char* service;
    const char* target;
    std::optional<std::string> id;
  } cases[] = {
      {"Corvalent", "provider:a.Corvalent", "a"},
      {"Corvalent", "provider:openai-chat.Corvalent", "openai-chat"},
      {"Corvalent", "provider:Upper.Corvalent", std::nullopt},
      {"Corvalent", "provider:a.b.Corvalent", std::nullopt},
      {"Corvalent", "provider:x.OtherService", std::nullopt},
      {"Corvalent", "provider:.Corvalent", std::nullopt},
      {"Corvalent", "provider:xCorvalent", std::nullopt},
      {"Corvalent", "provider:Corvalent", std::nullopt},
      {"Corvalent", "Provider:a.Corvalent", std::nullopt},
      {"Corvalent", "provider:a.corvalent", std::nullopt},
      {"team.keys", "provider:x.team.keys", "x"},
  };
  // The service is matched as a whole ending, not split off at the last dot:
  // "provider:x.team.keys" with the service "team.keys" gives "x". What remains must be a valid
  // id, so an empty one, one with a dot or one with a capital is refused. Prefix and service are
  // compared with regard to case.
  for (const auto& c : cases) EXPECT_EQ(parse_key_target(c.service, c.target), c.id) << c.target;
  // The longest accepted id has 40 characters; 41 is the first length refused.
  std::string id40(40, 'a'), id41(41, 'a');
  EXPECT_EQ(parse_key_target("Corvalent", "provider:" + id40 + ".Corvalent"), id40);
  EXPECT_EQ(parse_key_target("Corvalent", "provider:" + id41 + ".Corvalent"), std::nullopt);
}

TEST_F(KeyStoreTest, ListingFiltersAndSorts) {
  // "b" goes in before "a" so that the sorting is put to the test. The other entries have an
  // invalid id, an empty one or a different prefix and must not show up.
  for (const char* t : {"provider:b", "provider:a", "provider:Upper", "provider:a.b", "provider:", "other:x"}) {
    ASSERT_TRUE(backend_->set("Corvalent", t, "k").ok());
  }
  ASSERT_TRUE(backend_->set("OtherService", "provider:x", "k").ok());
  // One character over the longest id, so the listing leaves it out even though the backend
  // accepted it.
  ASSERT_TRUE(backend_->set("Corvalent", "provider:" + std::string(41, 'z'), "k").ok());
  ASSERT_TRUE(backend_->set("Corvalent", "provider:ab", "k").ok());
  auto r = list_key_ids("Corvalent");
  ASSERT_TRUE(r.ok());
  // "a" comes before "ab" in the full names as well, because the dot after "a" sorts before the
  // letter "b".
  EXPECT_EQ(r.value(), (std::vector<StoredKey>{{"provider:a.Corvalent", "a"},
                                               {"provider:ab.Corvalent", "ab"},
                                               {"provider:b.Corvalent", "b"}}));
  // A service without entries gives an empty list, not an error.
  EXPECT_TRUE(list_key_ids("Nobody").value().empty());
}

TEST_F(KeyStoreTest, DeleteAllRemovesOnlyTheServicesProviderKeys) {
  ASSERT_TRUE(backend_->set("S", "provider:a", "1").ok());
  ASSERT_TRUE(backend_->set("S", "provider:b", "2").ok());
  // Two neighbours that must survive: an entry of the same service without the provider prefix,
  // and below it the same target under another service.
  ASSERT_TRUE(backend_->set("S", "unrelated", "3").ok());
  ASSERT_TRUE(backend_->set("T", "provider:a", "4").ok());
  auto r = delete_all_keys("S");
  ASSERT_TRUE(r.ok());
  // Deleted entries are reported by their full names with the service, while the backend works
  // with the short target.
  EXPECT_EQ(r.value().deleted, (std::vector<std::string>{"provider:a.S", "provider:b.S"}));
  EXPECT_TRUE(r.value().failures.empty());
  EXPECT_EQ(backend_->list("S").value(), std::vector<std::string>{"unrelated"});
  EXPECT_EQ(backend_->get("T", "provider:a").value(), "4");
}

// A store whose removal fails for one entry: the others are still deleted.
class OneBadEntry : public platform::SecretStore {
 public:
  // Wraps a working store and passes calls on to it, so entries planted through the inner store
  // are visible here too.
  explicit OneBadEntry(std::shared_ptr<platform::SecretStore> inner) : inner_(std::move(inner)) {}
  vq::Result<std::vector<std::string>, platform::SecretError> list(std::string_view s) override { return inner_->list(s); }
  vq::Result<std::optional<std::string>, platform::SecretError> get(std::string_view s, std::string_view t) override {
    return inner_->get(s, t);
  }
  vq::Result<void, platform::SecretError> set(std::string_view s, std::string_view t, std::string_view v) override {
    return inner_->set(s, t, v);
  }
  vq::Result<bool, platform::SecretError> remove(std::string_view s, std::string_view t) override {
    // Fails before the inner store is asked, so the entry stays where it is.
    if (t == "provider:a") return vq::fail(platform::SecretError{platform::SecretError::Kind::Failure, "item is read-only"});
    return inner_->remove(s, t);
  }

 private:
  std::shared_ptr<platform::SecretStore> inner_;
};

TEST_F(KeyStoreTest, DeleteAllGoesOnAfterAFailure) {
  ASSERT_TRUE(backend_->set("S", "provider:a", "1").ok());
  ASSERT_TRUE(backend_->set("S", "provider:b", "2").ok());
  // The wrapper takes the place of the fixture's store but shares its entries; TearDown removes it
  // again.
  set_backend_for_tests(std::make_shared<OneBadEntry>(backend_));
  auto r = delete_all_keys("S");
  // The call as a whole succeeds although one entry could not be removed; callers have to look at
  // the failures list to notice.
  ASSERT_TRUE(r.ok());
  // "provider:a" sorts before "provider:b", so a loop in that order which stopped at the first
  // failure would have deleted nothing.
  EXPECT_EQ(r.value().deleted, std::vector<std::string>{"provider:b.S"});
  ASSERT_EQ(r.value().failures.size(), 1u);
  EXPECT_EQ(r.value().failures[0].first, "provider:a.S");
  EXPECT_EQ(r.value().failures[0].second, "key store: cannot delete 'provider:a.S': item is read-only");
}

TEST(KeyStoreErrors, StoreFailuresBecomeKeyStoreTexts) {
  using K = platform::SecretError::Kind;
  struct Case {
    platform::SecretError error;
    std::string entry;
    std::string listing;
  } cases[] = {
      {{K::Unavailable, "no Secret Service is reachable"},
       "key store: Couldn't access platform storage: no Secret Service is reachable",
       "key store: cannot list the stored API keys: no Secret Service is reachable"},
      {{K::Failure, "refused"}, "key store: Platform failure: refused",
       "key store: cannot list the stored API keys: refused"},
  };
  for (const auto& c : cases) {
    set_backend_for_tests(std::make_shared<FailingStore>(c.error));
    // Opening succeeds even over a store that fails at everything; the error appears with the
    // first real operation.
    auto ks = open_key_store().value();
    // Operations on a single key name the kind of failure in their text, "Couldn't access platform
    // storage" or "Platform failure". Listing uses one wording for both.
    EXPECT_EQ(ks.get_api_key("a").error().message(), c.entry);
    EXPECT_EQ(ks.set_api_key("a", "sk-x").error().message(), c.entry);
    EXPECT_EQ(ks.delete_api_key("a").error().message(), c.entry);
    EXPECT_EQ(list_key_ids("Corvalent").error().message(), c.listing);
    // Deleting all keys begins with a listing. When that fails there is nothing to go through, so
    // the whole call fails with the listing's text.
    EXPECT_EQ(delete_all_keys("Corvalent").error().message(), c.listing);
  }
  // This test has no fixture to clean up after it, so it resets the backend itself.
  set_backend_for_tests(nullptr);
}

TEST(MemoryKeys, TableOperations) {
  MemoryKeys keys;
  // The same operations exist as members and as free functions, and the free ones accept this
  // table as well as a KeyStore. It needs no backend, so the test sets none.
  EXPECT_EQ(keys.get_api_key("draft").value(), std::nullopt);
  ASSERT_TRUE(set_api_key(keys, "draft", "sk-1").ok());
  ASSERT_TRUE(set_api_key(keys, "draft", "sk-2").ok());
  EXPECT_EQ(get_api_key(keys, "draft").value(), "sk-2");
  EXPECT_TRUE(delete_api_key(keys, "draft").value());
  EXPECT_FALSE(delete_api_key(keys, "draft").value());
}

TEST_F(KeyStoreTest, KeysNeverAppearInEvents) {
  const std::string secret = "sk-VERY-SECRET-0123456789";
  // Starts before the store is opened so that events from all the steps are caught, including the
  // refused key, whose error path could easily quote its input.
  diag::Capture capture;
  auto ks = open_key_store().value();
  ASSERT_TRUE(ks.set_api_key("openai-chat", secret).ok());
  ASSERT_TRUE(ks.get_api_key("openai-chat").ok());
  (void)ks.set_api_key("openai-chat", secret + "\n");
  ASSERT_TRUE(delete_all_keys(ks.service()).ok());
  // Without any events the search below would pass while proving nothing.
  EXPECT_FALSE(capture.events().empty());
  // Searches for a piece from the middle of the key, so a text that cut off its beginning or end
  // would still be caught.
  EXPECT_EQ(capture.all_text().find("VERY-SECRET"), std::string::npos) << capture.all_text();
}

// The real Secret Service of the session (tools/dev/with-services.sh provides one).
TEST(SecretServiceKeyStore, RoundTrip) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus with a Secret Service";
  // The process id keeps runs at the same time apart, and the separate service name keeps the
  // deletion at the end away from keys in real use.
  std::string service = "velquin-test-" + std::to_string(::getpid());
  EnvVar v("CVL_KEYSTORE_SERVICE", service.c_str());
  // A null backend selects the real Secret Service.
  set_backend_for_tests(nullptr);
  diag::Capture capture;
  auto ks = open_key_store();
  ASSERT_TRUE(ks.ok());
  EXPECT_EQ(ks.value().service(), service);
  // Includes a character of two bytes, so the round trip also covers text beyond ASCII.
  const std::string key = "sk-real-\xC3\xA9-SECRET-KEY";
  ASSERT_TRUE(ks.value().set_api_key("openai-chat", key).ok()) << ks.value().set_api_key("openai-chat", key).error().message();
  ASSERT_TRUE(ks.value().set_api_key("groq", "gsk-other").ok());
  EXPECT_EQ(ks.value().get_api_key("openai-chat").value(), key);
  ASSERT_TRUE(ks.value().set_api_key("openai-chat", "sk-replaced").ok());
  EXPECT_EQ(ks.value().get_api_key("openai-chat").value(), "sk-replaced");
  EXPECT_EQ(ks.value().get_api_key("nobody").value(), std::nullopt);
  EXPECT_EQ(list_key_ids(service).value(),
            (std::vector<StoredKey>{{"provider:groq." + service, "groq"}, {"provider:openai-chat." + service, "openai-chat"}}));
  // The other name begins with this service's name; a match by prefix would wrongly list the keys
  // here.
  EXPECT_TRUE(list_key_ids(service + "-other").value().empty());
  EXPECT_TRUE(ks.value().delete_api_key("groq").value());
  EXPECT_FALSE(ks.value().delete_api_key("groq").value());
  // Also clears the session's keyring after the test. "groq" is already gone, so one entry remains
  // to be reported.
  auto all = delete_all_keys(service);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value().deleted, std::vector<std::string>{"provider:openai-chat." + service});
  EXPECT_TRUE(list_key_ids(service).value().empty());
  EXPECT_EQ(capture.all_text().find("SECRET-KEY"), std::string::npos);
}

TEST(SecretServiceKeyStore, NoBusIsAClearError) {
  // Both ways to a bus are closed: without the address variable, a client may still look for a
  // socket in the runtime folder, so that points to a folder that does not exist.
  EnvVar bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  EnvVar run("XDG_RUNTIME_DIR", "/nonexistent-velquin-runtime");
  set_backend_for_tests(nullptr);
  auto ks = open_key_store().value();
  auto r = ks.set_api_key("openai-chat", "sk-nobus-SECRET");
  ASSERT_FALSE(r.ok());
  // Compared by its beginning, because what follows may carry details of the failed connection.
  EXPECT_EQ(r.error().message().rfind("key store: Couldn't access platform storage: no Secret Service is reachable", 0), 0u)
      << r.error().message();
  EXPECT_NE(r.error().message().find("unlock a keyring"), std::string::npos);
  // The key was passed to the failing call, so its error text must not repeat it.
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos);
  EXPECT_EQ(list_key_ids("Corvalent").error().message().rfind("key store: cannot list the stored API keys: ", 0), 0u);
}

}  // namespace
}  // namespace settings::keystore
