// Shared pieces of the provider tests: a private settings folder with an in-memory key store,
// and loopback chat answers in the OpenAI-compatible protocol.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "loopback_server.h"
#include "platform/secret_store.h"
#include "settings/keystore.h"
#include "test_support/scoped_env.h"

namespace provider_tests {

namespace fs = std::filesystem;
using testing_support::Connection;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;

// CVL_SETTINGS in a fresh folder and a memory key store for the test's lifetime.
class PrivateSettings {
 public:
  // The process id and a running counter make the folder's name, for instance vq-provider-4242-0
  // and then vq-provider-4242-1, so neither parallel processes nor successive tests share one.
  // Each object also gets a new key store, so no key carries over.
  PrivateSettings()
      : dir_(fs::temp_directory_path() /
             ("vq-provider-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))),
        settings_env_("CVL_SETTINGS", (dir_ / "settings.toml").c_str()),
        service_env_("CVL_KEYSTORE_SERVICE", "velquin-tests") {
    fs::create_directories(dir_);
    keys_ = platform::make_memory_secret_store();
    settings::keystore::set_backend_for_tests(keys_);
  }
  ~PrivateSettings() {
    settings::keystore::set_backend_for_tests(nullptr);
    std::error_code ec;
    // A test may have made the folder read-only, and its contents could then not be deleted. The
    // error_code forms keep a failed cleanup from throwing out of the destructor.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  fs::path settings_file() const { return dir_ / "settings.toml"; }
  fs::path tests_file() const { return dir_ / "provider-tests.json"; }
  // A failed read and a missing key both come out as nullopt. The service name must match the one
  // set in service_env_.
  std::optional<std::string> key(const std::string& id) const {
    auto k = keys_->get("velquin-tests", "provider:" + id);
    return k.ok() ? k.value() : std::nullopt;
  }
  // Writes straight to the store, past the providers' own functions, so a test can plant a key
  // left behind under an id.
  void set_key(const std::string& id, const std::string& key) { (void)keys_->set("velquin-tests", "provider:" + id, key); }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
  // Declared first because settings_env_ is built from it, and members are initialised in the
  // order of declaration.
  fs::path dir_;
  test_support::EnvVar settings_env_;
  test_support::EnvVar service_env_;
  std::shared_ptr<platform::SecretStore> keys_;
};

// One piece of streamed text as a server-sent event. The null finish_reason says that the answer
// goes on.
inline std::string chunk(const std::string& content) {
  return testing_support::sse_data(
      nlohmann::json{{"choices", {{{"delta", {{"content", content}}}, {"finish_reason", nullptr}}}}}.dump());
}

// A streamed chat answer with the given text and finish reason.
inline LoopbackServer::Handler chat_answer(std::string text, std::string finish = "stop") {
  // Captures by value, as the handler is used after this function has returned. An empty text
  // sends just the finishing event and the [DONE] line.
  return [=](const HttpRequest&, Connection& c) {
    c.head(200, "text/event-stream");
    std::string body;
    if (!text.empty()) body += chunk(text);
    body += testing_support::sse_data(nlohmann::json{{"choices", {{{"delta", nlohmann::json::object()},
                                                                   {"finish_reason", finish}}}}}
                                          .dump());
    body += "data: [DONE]\n\n";
    c.write(body);
  };
}

// The handler can also be called from inside another one, as a test does to echo a request header
// in the error body.
inline LoopbackServer::Handler http_error(int status, std::string body) {
  return [=](const HttpRequest&, Connection& c) {
    c.head(status, "application/json");
    c.write(body);
  };
}

}  // namespace provider_tests
