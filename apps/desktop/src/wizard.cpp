/*
 * Connects the setup page to the code for presets, discovery, hardware, runtimes and settings. A
 * command reads its arguments, calls the routine behind it and turns a failed result into the
 * error text of the reply. Work that probes the computer, looks for models or tests a draft is
 * registered as blocking, while short actions are registered as sync. Saving a draft and
 * dismissing the setup notice hold the settings edit lock across their whole call. The servers hub
 * is held weakly, so these commands do not keep it alive.
 */
#include "wizard.h"

#include <algorithm>

#include "app/app.h"
#include "settings/settings.h"
#include "platform/process.h"
#include "provider_setup/catalog.h"
#include "provider_setup/discovery.h"
#include "provider_setup/hardware.h"
#include "provider_setup/install/plan.h"
#include "provider_setup/licences.h"
#include "provider_setup/presets.h"
#include "provider_setup/runtime_status.h"
#include "provider_setup/runtimes.h"
#include "providers.h"
#include "servers.h"
#include "settings/endpoint.h"

namespace desktop {

namespace {

namespace wz = provider_setup::wizard;

// Maps name by name instead of casting, so the two enums need not share an order. There is no
// default label, which lets a compiler that checks switches point out a new enumerator; the last
// return covers a value outside the list.
provider_setup::Discovery discovery_of(provider_setup::presets::Discovery d) {
  using In = provider_setup::presets::Discovery;
  using Out = provider_setup::Discovery;
  switch (d) {
    case In::OpenAiModels: return Out::OpenAiModels;
    case In::AnthropicModels: return Out::AnthropicModels;
    case In::OpenRouterModels: return Out::OpenRouterModels;
    case In::OllamaTags: return Out::OllamaTags;
    case In::WhisperFiles: return Out::WhisperFiles;
    case In::Fixed: return Out::Fixed;
    case In::None: return Out::None;
  }
  return Out::None;
}

// The models the draft's preset lists at the draft's address, with the draft's key.
ipc::Reply discover(const wz::Draft& draft) {
  // Must stay first: the lines below dereference the draft's preset id and the preset found for it
  // without a test of their own, so they rely on this call failing for a draft that has no known
  // preset.
  auto key = wz::discovery_key(draft);
  if (!key.ok()) return vq::fail(key.error());
  const auto* preset = provider_setup::presets::preset_by_id(*draft.preset_id);
  provider_setup::DiscoveryTarget target;
  target.name = std::string(preset->name);
  target.task = preset->task == provider_setup::presets::Task::Chat ? provider_setup::Task::Chat
                                                                    : provider_setup::Task::Transcription;
  target.discovery = discovery_of(preset->discovery);
  // The address is trimmed here because the draft holds it as the page sent it, with any spaces
  // around it.
  auto models = provider_setup::discover_models(
      target, std::string(settings::trim_white_space(draft.base_url)), key.value().key);
  if (!models.ok()) return vq::fail(models.error());
  return provider_setup::to_json(models.value());
}

// The one-click install plan of a runtime, with the free space of the runtimes folder's drive.
ipc::Reply plan_for(const std::string& runtime) {
  namespace inst = provider_setup::install;
  const auto root = provider_setup::runtimes::runtimes_root();
  // Probed for each runtime, also for Ollama, whose planner takes no hardware: the free space
  // found here goes into the finished plan below.
  const provider_setup::Hardware hw = provider_setup::probe_system(root);
  const std::string api = inst::github_api_base();
  // Only a starting value, since the result needs one. Each branch below either assigns a real
  // plan or returns, so this empty failure never reaches the page.
  inst::InstallResult<inst::Plan> plan = vq::fail(inst::InstallError::failed(""));
  if (runtime == "ollama") {
    plan = inst::plan_ollama(api);
  } else if (runtime == "whisper-cpp") {
    plan = inst::plan_whisper_cpp(hw, api);
  } else if (runtime == "llamacpp") {
    plan = inst::plan_llama_cpp(hw, api);
  } else {
    return vq::fail("There is no one-click install for " + runtime + ".");
  }
  if (!plan.ok()) return vq::fail(plan.error().message());
  inst::Plan p = std::move(plan).value();
  // Filled in once here for all three planners, after the failure test, so a plan that could not
  // be made gets no figure.
  p.free_disk_bytes = hw.disk_free_bytes;
  return inst::to_json(p);
}

// The computer, with the chat and speech models that fit it.
ipc::Reply hardware_reply(bool english_only, const std::optional<std::string>& ollama_url) {
  namespace rt = provider_setup::runtimes;
  const auto root = rt::runtimes_root();
  const provider_setup::Hardware hw = provider_setup::probe_system(root);
  // The preset's Ollama address ends in /v1; the tags live at the server's root.
  std::string address = ollama_url.value_or("http://127.0.0.1:11434");
  while (!address.empty() && address.back() == '/') address.pop_back();
  // The slashes have to be gone by now. "host:11434/v1/" first becomes "host:11434/v1" and then
  // "host:11434"; with the slash still there the last three characters would be "v1/" and nothing
  // would be cut.
  if (address.size() >= 3 && address.compare(address.size() - 3, 3, "/v1") == 0) address.resize(address.size() - 3);
  std::vector<std::string> tags;
  // An Ollama that does not answer is no error here: the tag list stays empty and the advice is
  // still made from the hardware.
  if (auto models = provider_setup::ollama_models(address); models.ok()) {
    for (const auto& m : models.value()) tags.push_back(m.id);
  }
  ipc::OJson chat = ipc::OJson::array();
  for (const auto& advice : provider_setup::advise_models(hw, tags)) chat.push_back(provider_setup::to_json(advice));
  // Searched once before the loop, and each advised model is then looked up in this list.
  const auto on_disk = rt::installed_whisper_models(rt::model_search_dirs(rt::vendor_dir()));
  ipc::OJson whisper = ipc::OJson::array();
  for (const auto& [tier, model] : provider_setup::advise_whisper_models(hw, english_only)) {
    ipc::OJson w = ipc::OJson::object();
    w["tier"] = provider_setup::tier_name(tier);
    w["model"] = provider_setup::to_json(model);
    // A model counts as present when a file found has exactly the name the advice gives; its size
    // is not compared.
    w["on_disk"] = std::any_of(on_disk.begin(), on_disk.end(), [&](const rt::ModelFile& f) { return f.name == model.file; });
    w["license"] = provider_setup::to_json(provider_setup::whisper_model_license());
    whisper.push_back(std::move(w));
  }
  ipc::OJson j = ipc::OJson::object();
  j["hardware"] = provider_setup::to_json(hw);
  j["chat"] = std::move(chat);
  j["whisper"] = std::move(whisper);
  // Null when there is no runtimes folder, so the page still gets the hardware and the advice.
  j["runtimes_dir"] = root ? ipc::OJson(root->string()) : ipc::OJson();
  return j;
}

// The model files already on disk, and where llama.cpp's models go.
ipc::Reply local_files_reply() {
  namespace rt = provider_setup::runtimes;
  const auto dirs = rt::model_search_dirs(rt::vendor_dir());
  // Only a file's name and size go into its row, with the name used twice. Two files of the same
  // name in different folders would differ by size alone.
  auto infos = [](const std::vector<rt::ModelFile>& files) {
    std::vector<provider_setup::ModelInfo> out;
    for (const auto& f : files) out.push_back({f.name, f.name, f.size, false});
    return provider_setup::to_json(out);
  };
  ipc::OJson j = ipc::OJson::object();
  j["gguf"] = infos(rt::find_gguf_models(dirs));
  j["whisper"] = infos(rt::installed_whisper_models(dirs));
  const auto root = rt::runtimes_root();
  // The path is only put together here, not created, and it is null when there is no runtimes
  // folder.
  j["llama_dir"] = root ? ipc::OJson((*root / "llama" / "models").string()) : ipc::OJson();
  return j;
}

// For commands that have nothing to return: success becomes the null reply, and a failure keeps
// its text.
ipc::Reply done(vq::Result<void, std::string> r) {
  if (!r.ok()) return vq::fail(r.error());
  return ipc::null_reply();
}

}  // namespace

// The kind is a local static, built on the first call. The language makes that safe when several
// threads arrive at once, and the returned reference stays valid for all the commands that read a
// draft.
const ipc::RecordKind<wz::Draft>& draft_kind() {
  static const ipc::RecordKind<wz::Draft> kind{
      "struct Draft", [](const ipc::Json& v) {
        // The array form of a draft follows the order of these keys, so moving one would put
        // values into the wrong fields.
        ipc::Fields f(v, "Draft",
                      {"preset_id", "id", "name", "protocol", "base_url", "model", "language", "uses_api_key",
                       "runtime", "timeout_secs", "key", "reuse_key_from"});
        wz::Draft d;
        d.preset_id = f.optional_string("preset_id");
        d.id = f.string("id");
        d.name = f.string("name");
        d.protocol = protocol_field(f.required("protocol"));
        d.base_url = f.string("base_url");
        // A draft without a model keeps the default of wz::Draft instead of being refused;
        // uses_api_key below is treated the same way.
        if (f.get("model")) d.model = f.string("model");
        d.language = f.optional_string("language");
        if (f.get("uses_api_key")) d.uses_api_key = f.boolean("uses_api_key");
        d.runtime = f.optional_string("runtime");
        d.timeout_secs = f.optional_u32("timeout_secs");
        d.key = f.optional_string("key");
        d.reuse_key_from = f.optional_string("reuse_key_from");
        return d;
      }};
  return kind;
}

void register_wizard_commands(ipc::CommandTable& table, App& app) {
  table.add_sync("wizard_presets",
                 [](const ipc::Args&) -> ipc::Reply { return provider_setup::presets::presets_reply(); });
  table.add_sync("wizard_copy_key", [](const ipc::Args& args) {
    const std::string from = args.text("from");
    const std::string to = args.text("to");
    return done(wz::wizard_copy_key(from, to));
  });
  table.add_sync("wizard_open_link", [&app](const ipc::Args& args) {
    const std::string url = args.text("url");
    // The opener is dereferenced at the time of the call, so it may be set after registration but
    // must be there before the first link is opened.
    return done(wz::wizard_open_link(url, *app.opener));
  });
  table.add_sync("wizard_setup_state", [](const ipc::Args&) -> ipc::Reply {
    auto state = wz::wizard_setup_state();
    if (!state.ok()) return vq::fail(state.error());
    return std::move(state).value();
  });
  table.add_sync("wizard_dismiss_setup", [](const ipc::Args&) {
    // The lock needs a name: it then lasts until the return value has been made, whereas an
    // unnamed temporary would be released at the end of this line and another edit could slip in.
    const auto edit = settings::lock_settings_for_edit();  // the whole read-modify-write
    return done(wz::wizard_dismiss_setup());
  });
  table.add_sync("wizard_start_ollama", [](const ipc::Args&) {
    return done(wz::wizard_start_ollama(*platform::process::system_processes()));
  });
  table.add_sync("wizard_open_models_folder", [&app](const ipc::Args& args) -> ipc::Reply {
    const std::string runtime = args.text("runtime");
    auto folder = wz::wizard_open_models_folder(runtime, *app.opener);
    if (!folder.ok()) return vq::fail(folder.error());
    return ipc::OJson(folder.value());
  });
  table.add_async_blocking("wizard_test", [](const ipc::Args& args) -> ipc::Reply {
    const wz::Draft draft = args.record("draft", draft_kind());
    auto result = wz::wizard_test(draft);
    if (!result.ok()) return vq::fail(result.error());
    return provider_setup::check::to_json(result.value());
  });
  table.add_async_blocking("wizard_discover", [](const ipc::Args& args) -> ipc::Reply {
    const wz::Draft draft = args.record("draft", draft_kind());
    return discover(draft);
  });
  // Held weakly and locked again in each call. Once the hub is gone, the command still reports the
  // runtime, just without the mark for Velquin's own server.
  std::weak_ptr<Servers> servers = app.hubs().get<Servers>();
  table.add_async_blocking("wizard_runtime", [servers](const ipc::Args& args) -> ipc::Reply {
    const std::string runtime = args.text("runtime");
    const std::string base_url = args.text("baseUrl");
    namespace rt = provider_setup::runtimes;
    auto status = rt::runtime_status(runtime, base_url, rt::vendor_dir());
    // The speech model Velquin's own server at this address really loaded is marked as such.
    if (auto hub = servers.lock(); hub && runtime == "whisper-cpp") {
      if (auto loaded = provider_setup::servers::own_speech_model_at(*hub, base_url)) {
        // Each model's flag is assigned, not only the matching one, so a mark from the general
        // status is cleared when Velquin's own server has loaded another file. When no own server
        // is found at the address, the flags stay as they were.
        for (auto& m : status.models) m.loaded = m.id == loaded->file;
      }
    }
    return rt::to_json(status);
  });
  table.add_async_blocking("wizard_plan", [](const ipc::Args& args) -> ipc::Reply {
    return plan_for(args.text("runtime"));
  });
  table.add_async_blocking("wizard_hardware", [](const ipc::Args& args) -> ipc::Reply {
    const bool english_only = args.flag("englishOnly");
    return hardware_reply(english_only, args.optional_text("ollamaUrl"));
  });
  table.add_async_blocking("wizard_local_files", [](const ipc::Args&) -> ipc::Reply { return local_files_reply(); });
  table.add_async_blocking("wizard_save", [](const ipc::Args& args) -> ipc::Reply {
    const wz::Draft draft = args.record("draft", draft_kind());
    const bool activate = args.flag("activate");
    // Taken after the draft has been read, so a malformed draft is rejected without holding up
    // other edits of the settings.
    const auto edit = settings::lock_settings_for_edit();  // the whole read-modify-write
    auto view = wz::wizard_save(draft, activate);
    if (!view.ok()) return vq::fail(view.error());
    return std::move(view).value();
  });
}

}  // namespace desktop
