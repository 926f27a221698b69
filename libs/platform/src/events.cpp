/*
 * Turns events into one-line text for spdlog and hands a copy of each to the captures registered
 * at that moment. An emit builds one Event, appends it to the vectors listed in g_captures, then
 * logs the rendered line after the lock is released. A Capture lists its vector on construction
 * and removes it on destruction, so it holds what was emitted in between. The mutex g_mu guards
 * both the list and the captured vectors.
 */
#include "platform/events.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace diag {

namespace {
std::mutex g_mu;
// Borrowed pointers: each vector belongs to a Capture::Impl and must stay at its address while it
// is listed here.
std::vector<std::vector<Event>*> g_captures;

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}
}  // namespace

std::string Field::format_double(double v) {
  char buf[64];
  // Six significant digits: 0.1234567 becomes 0.123457 and 1234567.0 becomes 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string Event::field(std::string_view key) const {
  // With duplicate keys the first one wins; a missing key gives the same empty string as an empty
  // value.
  for (const auto& f : fields)
    if (f.key == key) return f.value;
  return {};
}

std::string render(const Event& e) {
  std::string out = level_name(e.level);
  out += ' ';
  out += e.target;
  out += ": ";
  out += e.message;
  for (const auto& f : e.fields) {
    out += ' ';
    out += f.key;
    out += '=';
    out += f.value;
  }
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  Event e{level, std::string(target), std::string(message), std::move(fields)};
  {
    std::lock_guard lk(g_mu);
    // Captures receive the event whatever its level, because spdlog's own level filter comes into
    // play only afterwards.
    for (auto* c : g_captures) c->push_back(e);
  }
  // The text goes in as an argument, so braces in a message are not read as format placeholders.
  spdlog::log(to_spd(level), "{}", render(e));
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, std::vector<Field>(fields));
}

struct Capture::Impl {
  std::vector<Event> events;
};

Capture::Capture() : impl_(new Impl) {
  std::lock_guard lk(g_mu);
  g_captures.push_back(&impl_->events);
}

Capture::~Capture() {
  {
    std::lock_guard lk(g_mu);
    // Unlisting under the lock before the delete keeps a concurrent emit from appending to a freed
    // vector.
    g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), &impl_->events), g_captures.end());
  }
  delete impl_;
}

std::vector<Event> Capture::events() const {
  std::lock_guard lk(g_mu);
  return impl_->events;
}

std::vector<Event> Capture::with_target(std::string_view target) const {
  std::lock_guard lk(g_mu);
  std::vector<Event> out;
  for (const auto& e : impl_->events)
    if (e.target == target) out.push_back(e);
  return out;
}

std::string Capture::all_text() const {
  std::lock_guard lk(g_mu);
  std::string out;
  for (const auto& e : impl_->events) {
    out += render(e);
    out += '\n';
  }
  return out;
}

}  // namespace diag
