// The page: the web view with the embedded page, served from the "velquin" scheme, and the
// bridge that carries its commands and the events pushed to it.
#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/command_table.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/json_limits.h"
#include "shell/app_icon.h"
#include "ui_assets/assets.h"

namespace desktop::shell {

namespace {
// Hosts the embedded page in a WebKit view inside a GTK window. build() wires up the view, and
// from then on the WebKit callbacks here drive the traffic. Page files come from
// serve_page_request, and a page message goes through on_page_message to the command table and
// returns as a JSON reply. push_event runs a script in the page, and on_emit_done reports how many
// handlers ran. The same origin prefix gates requests, commands and navigation. GtkShell is passed
// as raw callback data, so it must outlive the view's callbacks.
constexpr const char* kTarget = "desktop::shell";
}  // namespace

namespace {

// Travels through WebKit as the callback's raw pointer: push_event allocates it and on_emit_done
// deletes it.
struct EmitTrace {
  std::string event;
  std::string payload;
  // Told how many of the page's handlers ran (0: none listens, or no page is there).
  std::function<void(int)> done;
};

void on_emit_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Taking ownership at once frees the trace on each path out of the function.
  std::unique_ptr<EmitTrace> trace(static_cast<EmitTrace*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  int delivered = 0;
  if (value) {
    // The script's value is the count of handlers. A failed evaluation gives no value, and one
    // that is not a number is ignored, so both count as 0.
    if (jsc_value_is_number(value)) delivered = jsc_value_to_int32(value);
    g_object_unref(value);
  }
  if (error) {
    // An event sent until it is heard says nothing of each attempt that finds no page.
    if (!trace->done) diag::warn(kTarget, "event not delivered to the page", {{"event", trace->event}, {"error", error->message}});
    g_error_free(error);
  }
  nlohmann::ordered_json line{{"trace", "event"}, {"event", trace->event}, {"delivered", delivered}};
  // With exceptions off, a payload that is not JSON gives a discarded value instead of throwing
  // through WebKit's C code.
  line["payload"] = nlohmann::json::parse(trace->payload, nullptr, false);
  trace_line(line.dump());
  // Runs last, after the trace line is written, and also when the evaluation failed, so a sender
  // that repeats until heard gets its 0.
  if (trace->done) trace->done(delivered);
}

// Serves the embedded page; nothing is read from the disk.
void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The closing slash makes the prefix test end at the host: without it, a longer host name that
  // merely begins with the same text would pass.
  const std::string origin = std::string(kPageOrigin) + "/";
  if (!uri || std::string_view(uri).rfind(origin, 0) != 0) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the application");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string missing;
  // A path without a file can still yield an asset, the entry page, with the path asked for left
  // in `missing`. A null asset is the real failure and is answered as not found.
  const ui_assets::Asset* asset = ui_assets::resolve_request(path ? path : "", &missing);
  if (!missing.empty()) diag::debug(kTarget, "page file not found, serving the entry page", {{"path", missing}});
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The stream reads the asset's bytes in place: there is no copy and no free function, so they
  // must stay valid until WebKit has read them.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  // WebKit takes a NUL-terminated text, hence the string of its own.
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The policy governs a document and what it loads, so scripts, styles and images go out without
  // the header.
  if (ui_assets::is_html(*asset)) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", shell->context().content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  // WebKit holds its own references to the response and the stream from here on, so the local ones
  // are dropped.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Holds what an answer needs after the message callback has returned: one reference each to the
// reply and to the script context its value is made in.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string cmd;
};

// Answers the page with a text holding one key: a result of 42 becomes {"ok":42}, a refusal "no"
// becomes {"err":"no"}. As json_text is pasted in unchanged, plain error words must go through
// json_string first. Runs on the main loop's thread.
void send_reply(const std::shared_ptr<PendingReply>& pending, bool ok, const std::string& json_text) {
  // json_text is the command table's JSON; wrap it without re-parsing.
  const std::string body = std::string(ok ? "{\"ok\":" : "{\"err\":") + json_text + "}";
  JSCValue* value = jsc_value_new_string(pending->context, body.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  // The result is parsed for the trace only, so without tracing a large answer costs no second
  // pass.
  if (trace_enabled()) {
    nlohmann::ordered_json line{{"trace", "invoke"}, {"cmd", pending->cmd}, {"ok", ok}};
    line["result"] = nlohmann::json::parse(json_text, nullptr, false);
    trace_line(line.dump());
  }
}

// The deleter of the shared pointer: runs once, when the last callback holding the request lets go
// of it, and gives back both references.
void release_pending(PendingReply* p) {
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

// Handles one bridge message: checks the sender, the type, the nesting depth and the shape, in
// that order, then hands the command on. TRUE tells WebKit that the reply is dealt with here, now
// or later, so each refusal must send its own answer or the page's promise would stay open.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  // The references are taken before any check because WebKit's own last only for this call, while
  // a command may answer long after it.
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), ""},
      release_pending);

  // Only the embedded page may call commands.
  const char* page_uri = shell->view() ? webkit_web_view_get_uri(shell->view()) : nullptr;
  const std::string origin = std::string(kPageOrigin) + "/";
  if (!page_uri || std::string_view(page_uri).rfind(origin, 0) != 0) {
    send_reply(pending, false, ipc::CommandTable::json_string("commands are only available to the application's page"));
    return TRUE;
  }
  // The bridge takes text, not a script object, so what arrives is parsed by the same JSON rules
  // as the rest.
  if (!jsc_value_is_string(value)) {
    send_reply(pending, false, ipc::CommandTable::json_string("the bridge expects a JSON text"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  // The message is parsed and its arguments written out again: a deep one is refused first.
  if (auto deep = platform::json::depth_error(text)) {
    send_reply(pending, false, ipc::CommandTable::json_string("invalid message: " + *deep));
    return TRUE;
  }
  // A parse error comes back as a discarded value, not an exception. The order of the tests below
  // matters: looking up "cmd" with [] throws on an array or a number, so is_object comes first.
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    send_reply(pending, false, ipc::CommandTable::json_string("the bridge expects {\"cmd\": name, \"args\": object}"));
    return TRUE;
  }
  // Kept for the trace line of the reply. The refusals above are traced with an empty name.
  pending->cmd = message["cmd"].get<std::string>();
  std::string args_text;
  // Missing and null arguments both leave the text empty, while {"args":{"a":1}} passes on
  // {"a":1}.
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) args_text = it->dump();

  // The callback's copy of `pending` keeps the reply alive after this function returns.
  shell->commands().invoke_or_reject(pending->cmd, args_text, [pending](bool ok, std::string json_text) {
    // Async commands answer from a pool thread; the reply belongs to the main loop.
    run_on_main([pending, ok, text = std::move(json_text)] { send_reply(pending, ok, text); });
  });
  return TRUE;
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default, which is how moves
// within the page and responses go through. A request for a new window is dropped whatever its
// address.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string origin = std::string(kPageOrigin) + "/";
    // The window shows the embedded page only; links leave through open_external.
    if (!uri || std::string_view(uri).rfind(origin, 0) != 0) {
      diag::warn(kTarget, "navigation away from the page refused", {{"uri", uri ? uri : ""}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Denies whatever the page asks for through WebKit's permission prompts; TRUE keeps the default
// handler from answering as well.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no browser menu (and no developer tools) in the overlay
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // The signal comes several times per load, for its start, redirect and commit too; the finish is
  // the one that counts. It comes again after a reload, so on_page_loaded can run more than once.
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* shell = static_cast<GtkShell*>(data);
  if (shell->options().on_page_loaded) shell->options().on_page_loaded();
  const char* uri = webkit_web_view_get_uri(view);
  trace_line(nlohmann::ordered_json{{"trace", "loaded"}, {"uri", uri ? uri : ""}}.dump());
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  trace_line(nlohmann::ordered_json{{"trace", "page-lost"}, {"reason", static_cast<int>(reason)}}.dump());
  // What the page had not saved yet is kept first; during a quit the quit goes on instead.
  if (shell->options().on_page_lost && !shell->options().on_page_lost()) {
    diag::error(kTarget, "the page's web process ended", {{"reason", static_cast<int>(reason)}});
    return;
  }
  diag::error(kTarget, "the page's web process ended; reloading", {{"reason", static_cast<int>(reason)}});
  webkit_web_view_reload(view);
}

}  // namespace

// Touches no widget: the window and the view exist only after build(). It must run on the thread
// that will run the event loop.
GtkShell::GtkShell(const AppContext& context, ipc::CommandTable& commands, ShellOptions options)
    : context_(context), commands_(commands), options_(std::move(options)) {
  (void)on_main_thread();  // the first caller names the loop's thread
}

// Starts the removal of the page's stored data, with 0 as the time span meaning data of any age.
// The call is asynchronous and has no callback, so the folder's path is returned without waiting
// for it; before build() the path is all it gives.
std::string GtkShell::clear_page_data() {
  if (view_) {
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_));
    webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
  }
  return options_.data_folder.string();
}

GtkShell::~GtkShell() {
  // Destroying the window takes the view inside it along and emits "destroy", which leads to
  // on_window_destroyed. The pointer is null when build() never got as far as the window.
  if (window_) gtk_widget_destroy(window_);
}

namespace {
// The window was destroyed (by GTK itself, or below): the shell must not destroy it again.
void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  shell->forget_window();
}
}  // namespace

// Creates the context, the bridge, the view and the window in that order, since each is handed to
// the next, and starts the load last. An error returns before any view or window exists.
vq::Result<void, std::string> GtkShell::build(GtkWindowPort& port) {
  // The page's saved data (its preferences, device ids, an old copy of the sessions) is the
  // user's alone.
  if (auto made = platform::files::create_private_folders(options_.data_folder); !made.ok()) {
    return vq::fail("cannot create the web view's data folder " + made.error());
  }

  // The page is a small panel that is still most of the time: painting it on the CPU looks the
  // same (compositing, and with it the backdrop blur, stays on the GPU) and spares the web
  // process GPU painting's GL contexts and texture caches (80 MB under a software GL). The
  // web process inherits this when the view first loads; a value the user set wins.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);

  const std::string data = options_.data_folder.string();
  const std::string cache = (options_.data_folder / "Cache").string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The model with the least caching, enough for a page served from memory.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The handler gets this shell as its data and must be in place before the view asks for its
  // first address.
  webkit_web_context_register_uri_scheme(web_context, kPageScheme, serve_page_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Marks the scheme as secure like https, so that web features limited to secure contexts work on
  // the page; the next call lets cross-origin requests reach it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Runs before the page's own scripts, so they find what it sets up; frames inside the page do
  // not get it.
  WebKitUserScript* script = webkit_user_script_new(context_.initialization_script.c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The name given here is also the detail after "::" in the signal below; the two must stay the
  // same, or messages would reach no callback.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "velquin", nullptr)) {
    g_object_unref(content);
    g_object_unref(web_context);
    return vq::fail(std::string("cannot register the page bridge"));
  }
  g_signal_connect(content, "script-message-with-reply-received::velquin", G_CALLBACK(on_page_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page's console reaches standard output only in a traced run.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, trace_enabled());

  // The context and the content manager can be set only at construction, hence g_object_new. The
  // view keeps references of its own, so the three local ones are released right after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web_context);
  // An alpha of 0 lets the window's transparency show through where the page paints nothing.
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  const WindowSettings& ws = context_.window;
  set_default_window_icon();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, ws.title.c_str());
  gtk_window_set_default_size(win, ws.width, ws.height);
  gtk_window_set_resizable(win, ws.resizable);
  gtk_window_set_decorated(win, ws.decorations);
  gtk_window_set_skip_taskbar_hint(win, ws.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, ws.skip_taskbar);
  gtk_window_set_keep_above(win, ws.always_on_top);
  gtk_window_set_focus_on_map(win, ws.focus_on_show);
  gtk_window_set_role(win, ws.label.c_str());
  if (ws.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // The visual must be set before the window is realized. Without an RGBA visual the default one
    // stays, and app-paintable keeps GTK from drawing the theme's background.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  // The window takes over the view's floating reference, so the view lives as long as its window
  // does.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // The port must know the window before content protection is asked of it below, and before the
  // window can be shown.
  port.attach(window_);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroyed), this);
  if (ws.content_protected) port.set_content_protection(true);

  // Comes after all handlers are connected, so that no policy decision or load event of the first
  // page is missed.
  webkit_web_view_load_uri(view_, ws.url.c_str());
  if (ws.visible_at_creation) gtk_widget_show(window_);
  return {};
}

void GtkShell::push_event(const std::string& event, const std::string& payload_json, std::function<void(int)> done) {
  // `done` is called before push_event returns here; with a view it is called later, from the
  // event loop.
  if (!view_) {
    if (done) done(0);
    return;
  }
  // An event "show" with payload null becomes __emit("show", null), and a page whose bridge object
  // is not there yet yields 0. The name is quoted as JSON, but payload_json goes in as it stands
  // and must already be valid JSON.
  const std::string script = "(window.__VELQUIN__ ? window.__VELQUIN__.__emit(" + nlohmann::json(event).dump() + ", " +
                             payload_json + ") : 0)";
  // The -1 says that the script ends at its NUL. on_emit_done takes over the new EmitTrace.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, on_emit_done,
                                      new EmitTrace{event, payload_json, std::move(done)});
}

}  // namespace desktop::shell
