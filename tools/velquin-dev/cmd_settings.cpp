// velquin-dev settings|url-check|keys: the settings file, the endpoint policy and the key store,
// each through the same code the application uses.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <iterator>
#include <sys/stat.h>

#include "commands.h"
#include "settings/endpoint.h"
#include "settings/keystore.h"
#include "settings/settings.h"

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Three commands that print one JSON line when they succeed. A malformed command line returns 2
// through usage_error, while an operation that is refused returns the result of velquin_dev::fail,
// so a caller can tell the messages apart. The settings and keys commands work on stored data,
// whereas url-check only judges the text it is given. Absent optional values are printed as null,
// which keeps the set of keys the same for every profile.
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

ordered_json profile_json(const settings::ProviderProfile& p) {
  ordered_json j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["protocol"] = std::string(settings::to_text(p.protocol));
  j["base_url"] = p.base_url;
  j["model"] = p.model;
  j["language"] = opt(p.language);
  // Only the flag is shown here; the key itself is read through the keys command.
  j["uses_api_key"] = p.uses_api_key;
  j["preset"] = opt(p.preset);
  j["runtime"] = opt(p.runtime);
  j["timeout_secs"] = p.timeout_secs ? ordered_json(*p.timeout_secs) : ordered_json(nullptr);
  return j;
}

ordered_json settings_json(const settings::Settings& s) {
  ordered_json j;
  // Made an array up front so that settings without profiles print [] and not null.
  j["profiles"] = ordered_json::array();
  for (const auto& p : s.profiles) j["profiles"].push_back(profile_json(p));
  j["active_chat"] = opt(s.active_chat);
  j["active_transcription"] = opt(s.active_transcription);
  j["auto_start_local"] = s.auto_start_local;
  j["meeting_detect"] = s.meeting_detect;
  j["setup_dismissed"] = s.setup_dismissed;
  return j;
}

void print(const ordered_json& j) {
  // The replace handler turns invalid UTF-8 into the replacement character. The default handler
  // would throw, and the commands in this file catch nothing. An indent of -1 keeps the output on
  // one line.
  velquin_dev::print_json_line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

int usage_error(const std::string& usage) {
  std::cerr << "usage: velquin-dev " << usage << "\n";
  return 2;
}

constexpr const char* kSettingsUsage = "settings path | show | save-defaults | validate FILE";

int settings_cmd(const std::vector<std::string>& args) {
  if (args.empty()) return usage_error(kSettingsUsage);
  const std::string& sub = args[0];
  // Handled before the shared argument check because it alone takes a FILE, and it must work
  // without resolving the application's own settings path.
  if (sub == "validate") {
    if (args.size() != 2) return usage_error(kSettingsUsage);
    fs::path file = args[1];
    // A missing file would load as the defaults; checking a file that is not there is an error.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      // Copied at once, since the string building and calls that follow may change errno.
      int err = errno;
      return velquin_dev::fail(settings::SettingsError::file(file.string() + ": " + std::strerror(err) + " (os error " +
                                                             std::to_string(err) + ")")
                                   .message());
    }
    auto s = settings::load_settings(file);
    if (!s.ok()) return velquin_dev::fail(s.error().message());
    ordered_json j;
    j["valid"] = true;
    j["profiles"] = s.value().profiles.size();
    print(j);
    return 0;
  }
  // The remaining subcommands take no further argument. The path is resolved before their names
  // are compared, so a path failure is reported even for an unknown subcommand.
  if (args.size() != 1) return usage_error(kSettingsUsage);
  auto path = settings::resolve_settings_path();
  if (!path.ok()) return velquin_dev::fail(path.error());
  if (sub == "path") {
    print(ordered_json{{"path", path.value().string()}});
    return 0;
  }
  if (sub == "show") {
    // With no settings file yet, this shows the defaults and does not fail.
    auto s = settings::load_settings(path.value());
    if (!s.ok()) return velquin_dev::fail(s.error().message());
    print(settings_json(s.value()));
    return 0;
  }
  if (sub == "save-defaults") {
    // The current settings are neither loaded nor merged: what is saved is the defaults alone.
    auto r = settings::save_settings(settings::default_settings(), path.value());
    if (!r.ok()) return velquin_dev::fail(r.error().message());
    print(ordered_json{{"saved", path.value().string()}});
    return 0;
  }
  return usage_error(kSettingsUsage);
}

constexpr const char* kUrlUsage = "url-check http|ws URL [--key]";

int url_check_cmd(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) return usage_error(kUrlUsage);
  // Three arguments can only mean that --key was given, which the next line confirms; the flag is
  // then passed to the check as its second argument.
  bool key = args.size() == 3;
  if (key && args[2] != "--key") return usage_error(kUrlUsage);
  vq::Result<void, std::string> r;
  if (args[0] == "http") {
    r = settings::check_http_url(args[1], key);
  } else if (args[0] == "ws") {
    r = settings::check_ws_url(args[1], key);
  } else {
    return usage_error(kUrlUsage);
  }
  if (!r.ok()) return velquin_dev::fail(r.error());
  // The host is judged on the trimmed URL, while the checks above receive the argument as typed.
  print(ordered_json{{"accepted", true}, {"local", settings::is_local_host(settings::trim_white_space(args[1]))}});
  return 0;
}

constexpr const char* kKeysUsage = "keys set ID (key on stdin) | get ID [--reveal] | delete ID | list";

int keys_cmd(const std::vector<std::string>& args) {
  if (args.empty()) return usage_error(kKeysUsage);
  const std::string& sub = args[0];
  // Comes before the ID check and the opening of the store, because listing needs only the service
  // name.
  if (sub == "list") {
    if (args.size() != 1) return usage_error(kKeysUsage);
    auto keys = settings::list_key_ids(settings::keystore::service_name());
    if (!keys.ok()) return velquin_dev::fail(keys.error().message());
    ordered_json j = ordered_json::array();
    for (const auto& k : keys.value()) j.push_back(ordered_json{{"target", k.target}, {"id", k.id}});
    print(j);
    return 0;
  }
  if (args.size() < 2) return usage_error(kKeysUsage);
  const std::string& id = args[1];
  // Opened before the subcommand is known to be valid, so a store that cannot be opened is
  // reported ahead of a usage error.
  auto ks = settings::open_key_store();
  if (!ks.ok()) return velquin_dev::fail(ks.error().message());
  if (sub == "set" && args.size() == 2) {
    // The key comes from stdin only: a key in argv would be visible to every process listing.
    std::string key((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // Removes one line ending at most, newline first and then carriage return, so "abc\r\n"
    // becomes "abc". In the opposite order the carriage return would stay in the key. Other white
    // space is kept, and input that held only a line ending counts as no key.
    if (!key.empty() && key.back() == '\n') key.pop_back();
    if (!key.empty() && key.back() == '\r') key.pop_back();
    if (key.empty()) return velquin_dev::fail("no key on standard input; pipe the key into velquin-dev keys set " + id);
    auto r = ks.value().set_api_key(id, key);
    // Done before the result is examined, so the error return passes through it as well.
    std::fill(key.begin(), key.end(), '\0');
    if (!r.ok()) return velquin_dev::fail(r.error().message());
    print(ordered_json{{"id", id}, {"stored", true}});
    return 0;
  }
  if (sub == "get" && (args.size() == 2 || (args.size() == 3 && args[2] == "--reveal"))) {
    auto r = ks.value().get_api_key(id);
    if (!r.ok()) return velquin_dev::fail(r.error().message());
    // A missing key is a normal answer with exists set to false, not an error. The key itself is
    // added only when --reveal was given and there is one.
    ordered_json j{{"id", id}, {"exists", r.value().has_value()}};
    if (args.size() == 3 && r.value()) j["key"] = *r.value();
    print(j);
    return 0;
  }
  if (sub == "delete" && args.size() == 2) {
    auto r = ks.value().delete_api_key(id);
    if (!r.ok()) return velquin_dev::fail(r.error().message());
    // The store's own answer is passed on, so the command can succeed with deleted set to false.
    print(ordered_json{{"id", id}, {"deleted", r.value()}});
    return 0;
  }
  return usage_error(kKeysUsage);
}

velquin_dev::Registrar settings_registrar("settings", kSettingsUsage, settings_cmd);
velquin_dev::Registrar url_registrar("url-check", kUrlUsage, url_check_cmd);
velquin_dev::Registrar keys_registrar("keys", kKeysUsage, keys_cmd);

}  // namespace
