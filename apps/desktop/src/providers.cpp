/*
 * Turns the page's provider commands into calls on provider_setup and their results into IPC
 * replies. Arguments are decoded first; the edits of the settings file then take its folder lock
 * and hold it until the reply is built. A profile sent by the page is decoded by one shared record
 * description, which checks the protocol name through protocol_field. The test and health commands
 * are registered as blocking ones, apart from the quick synchronous commands.
 */
#include "providers.h"

#include "app/app.h"
#include "provider_setup/providers.h"
#include "provider_setup/runtime_status.h"
#include "provider_setup/runtimes.h"
#include "settings/settings.h"

namespace desktop {

namespace {

namespace ps = provider_setup;

ipc::Reply from(ps::providers::Reply r) {
  if (!r.ok()) return vq::fail(r.error());
  return std::move(r).value();
}

// The local runtime's status, as the health of a keyless local profile uses it.
std::optional<ps::records::RuntimeSummary> runtime_summary(const std::string& runtime, const std::string& base_url) {
  // Passed as a callback to providers_health, which thereby needs no knowledge of the vendor
  // folder.
  const auto status = ps::runtimes::runtime_status(runtime, base_url, ps::runtimes::vendor_dir());
  return ps::records::RuntimeSummary{status.status, status.running, status.detail};
}

}  // namespace

settings::Protocol protocol_field(const ipc::Json& value) {
  // The type is checked before the text is taken out, so a number or null gets the invalid-type
  // message and not the JSON library's own exception.
  if (!value.is_string()) throw ipc::invalid_type(value, "variant identifier");
  const std::string text = value.get<std::string>();
  if (auto p = settings::protocol_from_text(text)) return *p;
  // The names in this message are written by hand: a protocol added to protocol_from_text must be
  // added here too.
  throw ipc::RecordError("unknown variant `" + text +
                         "`, expected one of `openai-chat`, `openai-transcription`, `whisper-cpp`, "
                         "`anthropic-messages`, `speechmatics`");
}

const ipc::RecordKind<settings::ProviderProfile>& provider_profile_kind() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const ipc::RecordKind<settings::ProviderProfile> kind{
      "struct ProviderProfile", [](const ipc::Json& v) {
        // The order of the names gives the array form its meaning: the first four values are id,
        // name, protocol and base_url, which are required, and a fifth is the model. Moving a name
        // would change how arrays are read.
        ipc::Fields f(v, "ProviderProfile",
                      {"id", "name", "protocol", "base_url", "model", "language", "uses_api_key", "preset", "runtime",
                       "timeout_secs"},
                      4);
        settings::ProviderProfile p;
        p.id = f.string("id");
        p.name = f.string("name");
        p.protocol = protocol_field(f.required("protocol"));
        p.base_url = f.string("base_url");
        // A missing model, like a missing uses_api_key below, keeps the default of
        // ProviderProfile.
        if (f.get("model")) p.model = f.string("model");
        p.language = f.optional_string("language");
        if (f.get("uses_api_key")) p.uses_api_key = f.boolean("uses_api_key");
        p.preset = f.optional_string("preset");
        p.runtime = f.optional_string("runtime");
        p.timeout_secs = f.optional_u32("timeout_secs");
        return p;
      }};
  return kind;
}

void register_providers_commands(ipc::CommandTable& table, App&) {
  table.add_sync("providers_list", [](const ipc::Args&) { return from(ps::providers::providers_list()); });
  // The edits read, change and save the settings file holding its folder's lock throughout, so
  // an edit of another Velquin process in between is never undone.
  table.add_sync("providers_upsert", [](const ipc::Args& args) {
    const auto profile = args.record("profile", provider_profile_kind());
    // The lock needs a name: an unnamed temporary would be gone before the edit on the next line
    // began.
    const auto edit = settings::lock_settings_for_edit();
    return from(ps::providers::providers_upsert(profile));
  });
  table.add_sync("providers_remove", [](const ipc::Args& args) {
    const std::string id = args.text("id");
    const auto edit = settings::lock_settings_for_edit();
    return from(ps::providers::providers_remove(id));
  });
  table.add_sync("providers_set_active", [](const ipc::Args& args) {
    const std::string id = args.text("id");
    const auto edit = settings::lock_settings_for_edit();
    return from(ps::providers::providers_set_active(id));
  });
  // Unlike the edits around it, this one takes no settings lock here.
  table.add_sync("providers_set_key", [](const ipc::Args& args) {
    const std::string id = args.text("id");
    const std::string key = args.text("key");
    return from(ps::providers::providers_set_key(id, key));
  });
  table.add_sync("providers_set_auto_start", [](const ipc::Args& args) {
    const bool on = args.flag("on");
    const auto edit = settings::lock_settings_for_edit();
    return from(ps::providers::providers_set_auto_start(on));
  });
  table.add_async_blocking("providers_test", [](const ipc::Args& args) -> ipc::Reply {
    const std::string id = args.text("id");
    auto result = ps::providers::providers_test(id);
    if (!result.ok()) return vq::fail(result.error());
    return ps::check::to_json(result.value());
  });
  table.add_async_blocking("providers_health", [](const ipc::Args&) -> ipc::Reply {
    auto health = ps::providers::providers_health(&runtime_summary);
    if (!health.ok()) return vq::fail(health.error());
    // Begun as an explicit array, so that no profiles gives [] and not null.
    ipc::OJson list = ipc::OJson::array();
    for (const auto& h : health.value()) list.push_back(ps::records::to_json(h));
    return list;
  });
}

}  // namespace desktop
