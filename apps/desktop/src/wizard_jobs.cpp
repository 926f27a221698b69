/*
 * Runs the page's installs and model downloads as background jobs, and adopts a speech server
 * program that is already on the computer. A start command replies with a job id, which the page
 * then passes to the status and cancel commands. A plan sent by the page is first rebuilt field by
 * field, and a wrong shape throws before the Jobs hub is asked for anything. Both hubs are held
 * weakly, and a shutdown step ends the jobs when the application exits.
 */
#include "wizard_jobs.h"

#include "app/app.h"
#include "provider_setup/licences.h"
#include "provider_setup/runtimes.h"
#include "servers.h"

namespace desktop {

namespace pi = provider_setup::install;

namespace {

// Lets through the two shapes a record may have, an object or an array, and rejects anything else
// under the record's own description. The same reference comes back, so the call can stand inside
// the Fields constructor.
const ipc::Json& element_record(const ipc::Json& v, const char* description) {
  if (!v.is_object() && !v.is_array()) throw ipc::invalid_type(v, description);
  return v;
}

// The fields are read one after the other, so with several bad values the first in this order
// decides the error text.
pi::Asset read_asset(const ipc::Json& v) {
  ipc::Fields f(element_record(v, "struct Asset"), "Asset", {"name", "url", "size", "sha256"});
  pi::Asset a;
  a.name = f.string("name");
  a.url = f.string("url");
  a.size = f.u64("size");
  a.sha256 = f.string("sha256");
  return a;
}

provider_setup::LicenseInfo read_licence(const ipc::Json& v) {
  ipc::Fields f(element_record(v, "struct LicenseInfo"), "LicenseInfo", {"component", "licence", "url", "note"});
  return provider_setup::license_info_new(f.string("component"), f.string("licence"), f.string("url"), f.string("note"));
}

// Hands on the reference it got instead of a copy, so the result is usable only as long as the
// parsed arguments are.
const ipc::Json& sequence(const ipc::Fields& f, const char* key) {
  const ipc::Json& v = f.required(key);
  if (!v.is_array()) throw ipc::invalid_type(v, "a sequence");
  return v;
}

}  // namespace

const ipc::RecordKind<pi::Plan>& plan_kind() {
  static const ipc::RecordKind<pi::Plan> kind{
      "struct Plan", [](const ipc::Json& v) {
        ipc::Fields f(v, "Plan",
                      {"runtime", "title", "version", "backend", "assets", "total_bytes", "source", "explanation",
                       "free_disk_bytes", "licenses"},
                      9);
        pi::Plan p;
        p.runtime = f.string("runtime");
        p.title = f.string("title");
        p.version = f.string("version");
        if (auto b = f.optional_string("backend")) {
          p.backend = pi::backend_from_name(*b);
          // An unknown name gives an empty backend, which would look just like a plan that names
          // none; it is therefore refused here, while a missing backend is accepted.
          if (!p.backend) throw ipc::RecordError("unknown variant `" + *b + "`, expected one of `cuda`, `vulkan`, `cpu`");
        }
        // One bad asset throws out of the loop and the whole plan is refused, so no plan with part
        // of its files gets through.
        for (const auto& a : sequence(f, "assets")) p.assets.push_back(read_asset(a));
        p.total_bytes = f.u64("total_bytes");
        p.source = f.string("source");
        p.explanation = f.string("explanation");
        p.free_disk_bytes = f.optional_u64("free_disk_bytes");
        // This list may be missing and then stays empty, but a value that is present must be an
        // array.
        if (const ipc::Json* l = f.get("licenses")) {
          if (!l->is_array()) throw ipc::invalid_type(*l, "a sequence");
          for (const auto& row : *l) p.licenses.push_back(read_licence(row));
        }
        return p;
      }};
  return kind;
}

void register_wizard_job_commands(ipc::CommandTable& table, App& app) {
  app.is_license_link = [](const std::string& url) { return provider_setup::is_license_link(url); };
  std::weak_ptr<Jobs> weak = app.hubs().get<Jobs>();
  // The shared pointer returned keeps the hub alive until the statement that uses it has ended. A
  // missing hub is thrown as a logic error, since it is a mistake in the program's setup and not
  // something the page can put right.
  auto jobs_of = [weak]() {
    auto hub = weak.lock();
    if (!hub) throw std::logic_error("state hub not registered: Jobs");
    return hub;
  };
  app.add_shutdown_step("jobs", [weak] {
    // Unlike jobs_of, this does not throw: at exit, a hub that is already gone has nothing left to
    // stop.
    if (auto hub = weak.lock()) hub->shutdown();
  });

  table.add_sync("wizard_install", [jobs_of](const ipc::Args& args) -> ipc::Reply {
    auto plan = args.record("plan", plan_kind());
    auto id = jobs_of()->install_start(plan);
    if (!id) return vq::fail(id.error());
    return ipc::OJson(*id);
  });
  table.add_sync("wizard_download_model", [jobs_of](const ipc::Args& args) -> ipc::Reply {
    auto kind = args.text("kind");
    auto model = args.text("model");
    auto ollama_url = args.optional_text("ollamaUrl");
    auto id = jobs_of()->model_download_start(kind, model, ollama_url);
    if (!id) return vq::fail(id.error());
    return ipc::OJson(*id);
  });
  table.add_sync("wizard_job_status", [jobs_of](const ipc::Args& args) -> ipc::Reply {
    auto status = jobs_of()->status(args.text("id"));
    if (!status) return vq::fail(status.error());
    return pi::to_json(*status);
  });
  table.add_sync("wizard_job_cancel", [jobs_of](const ipc::Args& args) -> ipc::Reply {
    auto done = jobs_of()->cancel(args.text("id"));
    if (!done) return vq::fail(done.error());
    return ipc::null_reply();
  });
  // whisper.cpp has no Linux download: the wizard offers to use a program the user has built.
  // Off the event loop: the program is run once to check that it is a whisper-server, and then
  // once as a server (with the draft's model and language, when given) to see it answer.
  std::weak_ptr<Servers> servers = app.hubs().get<Servers>();
  table.add_async_blocking("wizard_use_whisper_server", [servers](const ipc::Args& args) -> ipc::Reply {
    auto path = args.text("path");
    const auto model = args.optional_text("model");
    const auto language = args.optional_text("language");
    namespace rt = provider_setup::runtimes;
    namespace ps = provider_setup::servers;
    auto root = rt::runtimes_root();
    // Without a folder to install into, the command ends here, before the program has been tried.
    if (!root) return vq::fail(std::string("no per-user folder to install into"));
    const auto vendor = rt::vendor_dir();
    pi::RuntimeLookups lookups = pi::server_lookups();
    auto hub = servers.lock();
    if (hub) {
      // Set only when the servers hub exists; otherwise the lookups keep what server_lookups gave
      // them. The function holds the hub strongly, so it cannot vanish during a trial, and has its
      // own copies of the folder, model and language.
      lookups.try_whisper_server = [hub, vendor, model, language](const std::filesystem::path& program) {
        return ps::try_speech_program(*hub, program, vendor, model, language);
      };
    }
    // Looked up as the server start looks: the vendor folder first, then the runtimes folder.
    auto done = pi::use_existing_whisper_server(path, *root, rt::model_search_dirs(vendor), lookups);
    // Returning here leaves a running speech server untouched; the restart below comes only after
    // the new program has been accepted.
    if (!done) return vq::fail(done.error());
    // Velquin's own speech server still runs the program chosen before: it runs this one now.
    if (hub) ps::restart_speech_servers_on_new_program(hub, vendor);
    return ipc::OJson(*done);
  });
  // The page's Cancel while a program is being tried: the trial ends and says so.
  table.add_sync("wizard_use_whisper_server_cancel", [servers](const ipc::Args&) -> ipc::Reply {
    // Works while a trial is running because that trial is registered as blocking and this command
    // is not. The reply is null even when the hub is gone, so a late Cancel is no error.
    if (auto hub = servers.lock()) provider_setup::servers::servers_cancel_trials(*hub);
    return ipc::null_reply();
  });
}

}  // namespace desktop
