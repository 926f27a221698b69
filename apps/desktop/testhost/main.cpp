// velquin-testhost: test-only. Serves the embedded page and the application's command layer on
// 127.0.0.1 so a headless browser can run page tests against the native commands.
//   velquin-testhost [--port N]
// Prints one line {"url": "http://127.0.0.1:PORT/?token=...", "token": "..."} and serves until
// quit_app or a signal. Every IPC call and the event stream need the run's random token
// (header X-Velquin-Token; the event stream may carry it as ?token=); without it: 403.
//   POST /__ipc/<cmd>      JSON args body -> {"ok": value} or {"err": text}
//   GET  /__events         server-sent events, data {"event": NAME, "payload": VALUE}
//   POST /__test/hotkey    JSON string body: sends the "hotkey" event with that action
//   POST /__test/lines     JSON [{"source": "system"|"mic", "text": ...}]: final transcript lines
//                          added to the running live session, as if recognised
//   POST /__test/import-file  JSON string or null: what the import file dialog answers next
// With VQ_TESTHOST_FAKE_AUDIO set, live sessions capture from two silent in-memory devices and
// recognise nothing, so only /__test/lines adds lines.
// With VQ_TESTHOST_CAPTURE_PROTECTION set, the window can be kept out of screen capture (as on
// Windows); without it, it cannot (as on X11).
// VQ_TESTHOST_SPEECH_CATALOGUE names a JSON file [{"file", "sha256", "size_bytes"}, ...]: those
// rows of the speech-model catalogue take the digest and size of small stand-in files, so a
// model host on the loopback (CVL_SPEECH_MODELS_URL) can serve them and they pass verification.
// VQ_TESTHOST_HARDWARE_ROOT names a folder whose "proc" and "sys" the hardware probe reads instead
// of the machine's own, so the wizard's advice does not depend on how much memory is free now.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/fake_ports.h"
#include "audio_capture/devices.h"
#include "bridge_script.h"
#include "ipc/events.h"
#include "live.h"
#include "platform/audio.h"
#include "platform/opener.h"
#include "provider_setup/hardware.h"
#include "transcription/transcriber.h"
#include "wizard_jobs.h"

#ifdef VELQUIN_HAVE_UI_ASSETS
#include "ui_assets/assets.h"
#endif

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using desktop::ipc::CommandTable;

constexpr std::string_view kBridgePath = "/__velquin/bridge.js";

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool same_token(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string query_value(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) return percent_decode(pair.substr(eq + 1));
    start = end + 1;
  }
  return {};
}

// One open event stream.
class EventClient : public std::enable_shared_from_this<EventClient> {
 public:
  explicit EventClient(beast::tcp_stream stream) : stream_(std::move(stream)) {}
  bool closed() const { return closed_; }
  void send(std::string data) {
    queue_.push_back(std::move(data));
    if (!writing_) write_next();
  }

 private:
  void write_next() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    net::async_write(stream_.socket(), net::buffer(queue_.front()), [self](beast::error_code ec, std::size_t) {
      self->queue_.pop_front();
      if (ec) {
        self->closed_ = true;
        return;
      }
      self->write_next();
    });
  }

  beast::tcp_stream stream_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

// The import dialog's answer, set by the test through /__test/import-file.
class ScriptedPicker : public desktop::ImportPicker {
 public:
  void set(std::optional<std::string> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  vq::Result<std::optional<std::string>, std::string> pick_import_file() override {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> answer_;
};

class SilentTranscriber : public transcription::Transcriber {
 public:
  vq::Result<std::string, std::string> transcribe(std::span<const float>) override { return std::string(); }
};

// Adds final lines to the running session's line store; false when no session runs.
bool add_test_lines(desktop::LiveHub& hub, const nlohmann::json& lines) {
  // The lines begin now on the pipeline's audio clock, as a recognised utterance would.
  const auto status = desktop::poll_live_status(hub);
  const auto seconds = status.contains("seconds") && status["seconds"].is_number() ? status["seconds"].get<double>() : 0.0;
  const auto start_ms = static_cast<std::uint64_t>(seconds > 0 ? seconds * 1000.0 : 0.0);
  std::lock_guard lock(hub.mutex);
  if (!hub.session) return false;
  auto& store = *hub.session->lines;
  std::lock_guard store_lock(store.mutex);
  // Ids far above the recogniser's own within this generation, so the two never meet.
  static std::uint64_t next_id = 900000;
  const std::uint64_t base = hub.session->generation * 1000000ULL;
  for (const auto& l : lines) {
    desktop::TranscriptLine line;
    line.text = l.value("text", "");
    line.source = l.value("source", "system") == "mic" ? "mic" : "system";
    line.id = base + next_id++;
    line.start_ms = start_ms;
    line.is_final = true;
    line.rev = ++store.rev;
    store.lines.push_back(std::move(line));
  }
  return true;
}

struct Host {
  net::io_context& ioc;
  desktop::App& app;
  std::string token;
  std::vector<std::shared_ptr<EventClient>> clients;
  std::shared_ptr<ScriptedPicker> picker;

  // On the I/O thread.
  void broadcast(const std::string& event, const std::string& payload_json) {
    std::string data = "data: {\"event\":" + nlohmann::json(event).dump() + ",\"payload\":" + payload_json + "}\n\n";
    std::erase_if(clients, [](const auto& c) { return c->closed(); });
    for (auto& c : clients) c->send(data);
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Host& host) : stream_(std::move(socket)), host_(host) {}
  void start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(256u * 1024 * 1024);
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->handle(self->parser_->release());
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  using Response = http::response<http::string_body>;

  void send(Response res, bool keep_alive) {
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto shared = std::make_shared<Response>(std::move(res));
    auto self = shared_from_this();
    http::async_write(stream_, *shared, [self, shared](beast::error_code ec, std::size_t) {
      if (ec || !shared->keep_alive()) return self->close();
      self->read();
    });
  }

  Response simple(http::status status, std::string body, std::string_view type, unsigned version) {
    Response res{status, version};
    res.set(http::field::content_type, std::string(type));
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    return res;
  }

  void handle(http::request<http::string_body> req) {
    const auto raw_target = req.target();
    const std::string target(raw_target.data(), raw_target.size());
    const std::size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    const unsigned version = req.version();
    const bool keep = req.keep_alive();
    const auto raw_token = req["X-Velquin-Token"];
    const std::string header_token(raw_token.data(), raw_token.size());
    if (std::getenv("VQ_TESTHOST_LOG")) std::cerr << req.method_string() << " " << path << "\n";  // never the body

    const bool test_call = path == "/__test/hotkey" || path == "/__test/lines" || path == "/__test/import-file";
    if (path.rfind("/__ipc/", 0) == 0 || test_call) {
      if (!same_token(header_token, host_.token)) {
        return send(simple(http::status::forbidden, "forbidden", "text/plain", version), false);
      }
      if (req.method() != http::verb::post) {
        return send(simple(http::status::method_not_allowed, "POST only", "text/plain", version), keep);
      }
      if (path == "/__test/hotkey") {
        nlohmann::json action = nlohmann::json::parse(req.body(), nullptr, false);
        if (!action.is_string()) {
          return send(simple(http::status::bad_request, "the body must be a JSON string", "text/plain", version), keep);
        }
        auto sent = desktop::ipc::emit_hotkey_event(host_.app.port(), action.get<std::string>());
        return send(simple(http::status::ok, sent.ok() ? "null" : CommandTable::json_string(sent.error()),
                           "application/json", version),
                    keep);
      }
      if (path == "/__test/lines") {
        nlohmann::json lines = nlohmann::json::parse(req.body(), nullptr, false);
        if (!lines.is_array()) {
          return send(simple(http::status::bad_request, "the body must be a JSON array", "text/plain", version), keep);
        }
        auto hub = host_.app.hubs().get<desktop::LiveHub>();
        const bool added = add_test_lines(*hub, lines);
        return send(simple(http::status::ok, added ? "true" : "false", "application/json", version), keep);
      }
      if (path == "/__test/import-file") {
        nlohmann::json answer = nlohmann::json::parse(req.body(), nullptr, false);
        if (!answer.is_string() && !answer.is_null()) {
          return send(simple(http::status::bad_request, "the body must be a JSON string or null", "text/plain", version), keep);
        }
        host_.picker->set(answer.is_string() ? std::optional<std::string>(answer.get<std::string>()) : std::nullopt);
        return send(simple(http::status::ok, "null", "application/json", version), keep);
      }
      const std::string name = percent_decode(path.substr(7));
      auto self = shared_from_this();
      net::io_context& ioc = host_.ioc;
      // Sync commands run here on the I/O thread (the host's event loop); async answers come
      // from pool threads and are written from this thread.
      host_.app.commands().invoke_or_reject(name, req.body(), [self, &ioc, version, keep](bool ok, std::string text) {
        std::string body = std::string(ok ? "{\"ok\":" : "{\"err\":") + text + "}";
        net::post(ioc, [self, body = std::move(body), version, keep]() mutable {
          self->send(self->simple(http::status::ok, std::move(body), "application/json", version), keep);
        });
      });
      return;
    }

    if (path == "/__events") {
      const std::string given = header_token.empty() ? query_value(query, "token") : header_token;
      if (!same_token(given, host_.token)) {
        return send(simple(http::status::forbidden, "forbidden", "text/plain", version), false);
      }
      auto client = std::make_shared<EventClient>(std::move(stream_));
      client->send(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
          ": connected\n\n");
      host_.clients.push_back(std::move(client));
      return;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return send(simple(http::status::method_not_allowed, "GET only", "text/plain", version), keep);
    }
    if (path == kBridgePath) {
      return send(simple(http::status::ok, std::string(testhost::kBridgeScript), "text/javascript; charset=utf-8", version),
                  keep);
    }
#ifdef VELQUIN_HAVE_UI_ASSETS
    if (const ui_assets::Asset* asset = ui_assets::resolve_request(path)) {
      std::string body(asset->data);
      Response res = simple(http::status::ok, "", std::string(asset->mime), version);
      if (ui_assets::is_html(*asset)) {
        // The bridge goes first, before the page's own scripts; the page talks only to this
        // origin, so the policy's connect-src is 'self'.
        const std::string tag = "<script src=\"" + std::string(kBridgePath) + "\"></script>";
        std::size_t head = body.find("<head>");
        body.insert(head == std::string::npos ? 0 : head + 6, tag);
        res.set("Content-Security-Policy", ui_assets::content_security_policy("'self'"));
      }
      res.body() = std::move(body);
      return send(std::move(res), keep);
    }
#endif
    send(simple(http::status::not_found, "not found", "text/plain", version), keep);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Host& host_;
};

void accept(tcp::acceptor& acceptor, Host& host) {
  acceptor.async_accept([&acceptor, &host](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket), host)->start();
    if (acceptor.is_open()) accept(acceptor, host);
  });
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      try {
        const int p = std::stoi(argv[++i]);
        if (p < 0 || p > 65535) throw std::out_of_range("port");
        port = static_cast<unsigned short>(p);
      } catch (const std::exception&) {
        std::cerr << "velquin-testhost: --port needs a number from 0 to 65535\n";
        return 2;
      }
    } else {
      std::cerr << "usage: velquin-testhost [--port N]\n";
      return 2;
    }
  }

  net::io_context ioc(1);
  auto port_impl = std::make_shared<desktop::FakeAppPort>();
  auto window = std::make_shared<desktop::FakeWindow>();
  if (std::getenv("VQ_TESTHOST_CAPTURE_PROTECTION")) {
    window->update([](desktop::FakeWindow::State& s) { s.protection_supported = true; });
  }
  desktop::App app(window, port_impl);
  app.opener = std::make_shared<platform::FakeOpener>();  // tests never start a browser
  auto picker = std::make_shared<ScriptedPicker>();
  app.import_picker = picker;
  std::shared_ptr<platform::audio::FakeFacility> facility;
  if (std::getenv("VQ_TESTHOST_FAKE_AUDIO")) {
    facility = std::make_shared<platform::audio::FakeFacility>();
    using platform::audio::DeviceKind;
    using platform::audio::FormatInfo;
    facility->set_devices({
        {"pulse:spk", "Test speakers", FormatInfo{48000, 2, "F32"}, DeviceKind::Output, true},
        {"pulse:mic", "Test microphone", FormatInfo{48000, 1, "F32"}, DeviceKind::Input, true},
    });
    facility->play("pulse:spk", std::vector<float>(960, 0.0f), 10, true);
    facility->play("pulse:mic", std::vector<float>(480, 0.0f), 10, true);
    auto live = app.hubs().get<desktop::LiveHub>();
    auto backend = std::make_shared<audio_capture::FacilityBackend>(facility);
    live->backend = [backend] { return backend; };
    live->adjust_config = [](app_core::live::LiveConfig& c) {
      c.transcriber_factory = std::make_shared<transcription::FunctionTranscriberFactory>(
          []() -> transcription::MakeResult { return transcription::TranscriberPtr(std::make_unique<SilentTranscriber>()); });
    };
  }
  if (const char* hw = std::getenv("VQ_TESTHOST_HARDWARE_ROOT"); hw && *hw) {
    auto sources = provider_setup::system_sources();
    sources.proc = std::filesystem::path(hw) / "proc";
    sources.sys = std::filesystem::path(hw) / "sys";
    provider_setup::set_probe_sources_for_tests(sources);
  }
  if (const char* path = std::getenv("VQ_TESTHOST_SPEECH_CATALOGUE"); path && *path) {
    std::ifstream in(path);
    const auto rows = nlohmann::json::parse(in, nullptr, false);
    if (!rows.is_array()) {
      std::cerr << "velquin-testhost: VQ_TESTHOST_SPEECH_CATALOGUE is not a JSON array\n";
      return 2;
    }
    std::map<std::string, std::pair<std::string, std::uint64_t>> stand_ins;
    for (const auto& r : rows) {
      stand_ins[r.at("file").get<std::string>()] = {r.at("sha256").get<std::string>(), r.at("size_bytes").get<std::uint64_t>()};
    }
    auto config = provider_setup::default_jobs_config();
    config.speech_catalogue = [stand_ins](const std::string& file) -> std::optional<provider_setup::WhisperModel> {
      auto row = provider_setup::whisper_catalogue(file);
      if (auto it = stand_ins.find(file); row && it != stand_ins.end()) {
        row->sha256 = it->second.first;
        row->size_bytes = it->second.second;
      }
      return row;
    };
    app.hubs().get<desktop::Jobs>()->set_config(config);
  }
  Host host{ioc, app, random_token(), {}, picker};
  port_impl->on_event([&](const std::string& event, const std::string& payload) {
    net::post(ioc, [&host, event, payload] { host.broadcast(event, payload); });
  });
  // quit_app: let its answer reach the page, then end.
  net::steady_timer quit_timer(ioc);
  port_impl->on_exit([&](int) {
    net::post(ioc, [&] {
      quit_timer.expires_after(std::chrono::milliseconds(200));
      quit_timer.async_wait([&](beast::error_code) { ioc.stop(); });
    });
  });

  tcp::acceptor acceptor(ioc);
  try {
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::cerr << "velquin-testhost: cannot listen on 127.0.0.1:" << port << ": " << e.what() << "\n";
    return 1;
  }
  const auto bound = acceptor.local_endpoint().port();
  nlohmann::json hello = {{"url", "http://127.0.0.1:" + std::to_string(bound) + "/?token=" + host.token},
                          {"token", host.token}};
  std::cout << hello.dump() << std::endl;

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { ioc.stop(); });
  accept(acceptor, host);
  ioc.run();
  // Stopped by a signal as by the window shell's exit: the same cleanup (a live session ends).
  app.on_exit_event();
  return 0;
}
