// AI provider commands: ask a question through a chat profile (the answer streams to stdout),
// show a profile's context window, list a profile's models.
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ai_providers/ask.h"
#include "ai_providers/context.h"
#include "ai_providers/factory.h"
#include "commands.h"
#include "platform/utf8.h"
#include "settings/keystore.h"
#include "settings/settings.h"

namespace {

using velquin_dev::fail;

std::atomic<bool>* g_cancel = nullptr;
extern "C" void on_interrupt(int) {
  if (g_cancel) g_cancel->store(true);
}

struct Args {
  std::optional<std::string> profile;
  std::vector<std::string> rest;
};

std::optional<Args> parse(const std::vector<std::string>& args) {
  Args a;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--profile") {
      if (i + 1 >= args.size()) return std::nullopt;
      a.profile = args[++i];
    } else {
      a.rest.push_back(args[i]);
    }
  }
  return a;
}

struct Loaded {
  settings::ProviderProfile profile;
  std::unique_ptr<ai_providers::ChatProvider> provider;
  std::optional<std::string> key;
};

// The named profile (or the active chat profile), its key and its client; an error text otherwise.
vq::Result<Loaded, std::string> load(const std::optional<std::string>& id) {
  auto path = settings::resolve_settings_path();
  if (!path.ok()) return vq::fail(path.error());
  auto s = settings::load_settings(path.value());
  if (!s.ok()) return vq::fail(s.error().message());
  std::optional<std::string> want = id ? id : s->active_chat;
  if (!want) return vq::fail(std::string("no chat profile is active; name one with --profile ID"));
  const settings::ProviderProfile* found = nullptr;
  for (const auto& p : s->profiles) {
    if (p.id == *want) found = &p;
  }
  if (!found) return vq::fail("profile '" + *want + "' does not exist");
  auto keys = settings::open_key_store();
  if (!keys.ok()) return vq::fail(keys.error().message());
  auto provider = ai_providers::build_chat_provider(*found, keys.value());
  if (!provider.ok()) return vq::fail(provider.error().message());
  auto key = ai_providers::resolve_api_key(*found, keys.value());
  if (!key.ok()) return vq::fail(key.error().message());
  return Loaded{*found, std::move(provider.value()), std::move(key.value())};
}

// Characters that change how the text around them reads without being seen: the bidirectional
// marks, embeddings, overrides and isolates (an override turns "exe.txt" round), and the
// zero-width space, word joiner, invisible operators and byte-order mark. The joiners that
// emoji sequences and some scripts need (U+200C, U+200D) are not among them.
bool is_hidden_format(char32_t cp) {
  return cp == 0x061C || cp == 0x180E || cp == 0x200B || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0xFEFF;
}

// A model's text as a terminal can show it without obeying it: control characters other than the
// line break and the tab (escape sequences, carriage returns, the C1 controls) and the hidden
// format characters are written as visible escapes ("\x1B", "\u009B", "\u202E"), so an answer
// cannot retitle, clear or rewrite the terminal, nor turn its text round.
std::string shown_harmlessly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = platform::utf8::decode_loose(text, i, cp);
    if ((cp != U'\n' && cp != U'\t' && platform::utf8::is_control(cp)) || is_hidden_format(cp)) {
      char buf[16];
      if (cp < 0x80) std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
      else std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

ai_providers::context::ContextWindow window_of(const Loaded& l) {
  static ai_providers::context::ContextCache cache;
  return ai_providers::context::context_window_cached(
      cache, l.profile.protocol == settings::Protocol::AnthropicMessages, l.profile.base_url, l.profile.model, l.key);
}

const char* source_name(ai_providers::context::ContextSource::Kind k) {
  switch (k) {
    case ai_providers::context::ContextSource::Kind::Probed:
      return "probed";
    case ai_providers::context::ContextSource::Kind::Learned:
      return "learned";
    case ai_providers::context::ContextSource::Kind::Default:
      return "default";
  }
  return "default";
}

int cmd_ask(const std::vector<std::string>& raw) {
  auto args = parse(raw);
  if (!args || args->rest.size() != 1) return fail("usage: ask [--profile ID] \"question\"");
  auto loaded = load(args->profile);
  if (!loaded.ok()) return fail(loaded.error());
  const auto window = window_of(loaded.value());

  ai_providers::budget::AskPrompt prompt;
  prompt.head = "You are Velquin, a meeting assistant. Answer the question clearly and concisely.";
  prompt.question = args->rest[0];

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  g_cancel = cancel.get();
  std::signal(SIGINT, on_interrupt);
  std::optional<std::string> note;
  bool printed = false;
  auto run = ai_providers::run_ask(
      *loaded->provider, prompt, std::nullopt, window.tokens, 2048, cancel,
      [&](const ai_providers::budget::BudgetReport& r) { note = ai_providers::budget_note(r); },
      [&](std::string piece) {
        const std::string shown = shown_harmlessly(piece);
        std::fwrite(shown.data(), 1, shown.size(), stdout);
        std::fflush(stdout);
        printed = true;
      });
  std::signal(SIGINT, SIG_DFL);
  g_cancel = nullptr;
  // The answer's line ends; with no text there is no line to end.
  if (printed) std::fputc('\n', stdout);
  std::fflush(stdout);
  if (note) std::fprintf(stderr, "%s\n", note->c_str());
  if (!run.outcome.ok()) return fail(shown_harmlessly(run.outcome.error().message()));
  // What arrived is all the model sent, but not the whole answer (or no answer at all): said,
  // and not a success.
  const auto shortfall = ai_providers::reply_shortfall(run.outcome.value());
  if (shortfall != ai_providers::ReplyShortfall::None) return fail(std::string(ai_providers::shortfall_text(shortfall)));
  return 0;
}

int cmd_context(const std::vector<std::string>& raw) {
  auto args = parse(raw);
  if (!args || !args->rest.empty()) return fail("usage: context [--profile ID]");
  auto loaded = load(args->profile);
  if (!loaded.ok()) return fail(loaded.error());
  const auto w = window_of(loaded.value());
  nlohmann::ordered_json out;
  out["profile"] = loaded->profile.id;
  out["base_url"] = loaded->profile.base_url;
  out["model"] = loaded->profile.model;
  out["tokens"] = w.tokens;
  out["source"] = source_name(w.source.kind);
  if (!w.source.label.empty()) out["label"] = w.source.label;
  velquin_dev::print_json_line(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 0;
}

int cmd_models(const std::vector<std::string>& raw) {
  auto args = parse(raw);
  if (!args || !args->rest.empty()) return fail("usage: models [--profile ID]");
  auto loaded = load(args->profile);
  if (!loaded.ok()) return fail(loaded.error());
  auto models = loaded->provider->list_models();
  if (!models.ok()) return fail(models.error().message());
  velquin_dev::print_json_line(nlohmann::json(models.value()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 0;
}

velquin_dev::Registrar r_ask("ask", "ask [--profile ID] \"question\"   stream an answer from a chat profile", cmd_ask);
velquin_dev::Registrar r_context("context", "context [--profile ID]   the chat profile's context window (JSON)", cmd_context);
velquin_dev::Registrar r_models("models", "models [--profile ID]   the chat profile's model list (JSON)", cmd_models);

}  // namespace
