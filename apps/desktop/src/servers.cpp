/*
 * Joins the local server supervisor to the application: the start at setup, the page's commands,
 * the live session's question about the loaded speech model, and the stop at shutdown. These all
 * work on the one Servers hub, which must be registered before the setup and registration
 * functions run. The callbacks hold it weakly, so they do not prolong its life.
 */
#include "servers.h"

#include "app/app.h"
#include "app/environment.h"
#include "transcription/factory.h"

namespace desktop {

namespace ps = provider_setup::servers;

std::shared_ptr<Servers> make_servers_hub() { return std::make_shared<Servers>(); }

void start_local_servers_at_setup(App& app) {
  if (env_present("CVL_NO_AUTOSTART")) return;
  ps::auto_start_servers(app.hubs().get<Servers>());
}

void servers_speech_service_trouble(Servers& servers, const std::string& base_url, const std::string& reason) {
  ps::servers_speech_trouble_at(servers, base_url, reason);
}

void register_servers_commands(ipc::CommandTable& table, App& app) {
  std::weak_ptr<Servers> weak = app.hubs().get<Servers>();
  // A live session judges the speech model Velquin's own server really loaded.
  transcription::set_loaded_model_lookup(
      [weak](const std::string& base_url) -> std::optional<transcription::LoadedModel> {
        auto hub = weak.lock();
        // A hub that is gone and an address without a model of our own both give an empty answer
        // here, whereas the commands below throw when the hub is gone.
        if (!hub) return std::nullopt;
        auto loaded = ps::own_speech_model_at(*hub, base_url);
        if (!loaded) return std::nullopt;
        return transcription::LoadedModel{loaded->file, loaded->english_only, loaded->refusal};
      });
  auto hub_of = [weak]() {
    auto hub = weak.lock();
    if (!hub) throw std::logic_error("state hub not registered: Servers");
    return hub;
  };
  table.add_sync("servers_status", [hub_of](const ipc::Args&) -> ipc::Reply {
    return ps::to_json(ps::servers_status(*hub_of()));
  });
  table.add_sync("servers_ensure", [hub_of](const ipc::Args&) -> ipc::Reply {
    // Gets the shared pointer itself, not a reference as servers_status does, so the callee can
    // share ownership of the hub.
    ps::servers_ensure(hub_of());
    return ipc::null_reply();
  });
  table.add_sync("servers_start_runtime", [hub_of](const ipc::Args& args) -> ipc::Reply {
    const std::string runtime = args.text("runtime");
    const std::string url = args.text("url");
    const auto model = args.optional_text("model");
    const auto language = args.optional_text("language");
    // A missing "restart" counts as false.
    const bool restart = args.optional_flag("restart").value_or(false);
    auto started = ps::servers_start_runtime(hub_of(), runtime, url, model, language, restart);
    if (!started.ok()) return vq::fail(started.error());
    return ipc::null_reply();
  });
  // The hub must still exist when this step runs, as hub_of throws otherwise.
  app.add_shutdown_step("local servers", [hub_of] { ps::servers_shutdown(*hub_of()); });
}

}  // namespace desktop
