/*
 * Carries a command call from JSON text to its one answer. invoke parses the text and passes it to
 * invoke_json, which runs sync commands in place and posts the others to one of two pools. On
 * either path run_and_answer builds the Args, runs the body and turns its result or exception into
 * text for the responder. Posted calls are counted under a mutex, and wait_idle waits for zero.
 * The command map has no lock, so adding must not overlap with lookups on another thread.
 */
#include "ipc/command_table.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "platform/events.h"
#include "platform/json_limits.h"
#include "platform/utf8.h"

namespace desktop::ipc {

namespace {
constexpr const char* kTarget = "desktop::ipc";

struct Entry {
  Mode mode;
  Body body;            // one of the two
  TextBody text_body;
};
}  // namespace

struct CommandTable::Impl {
  // A size of 0 becomes 1: a pool without threads would leave its posted calls waiting, and
  // wait_idle with them.
  explicit Impl(PoolSizes sizes)
      : tasks(sizes.tasks ? sizes.tasks : 1), blocking(sizes.blocking ? sizes.blocking : 1) {}

  std::map<std::string, Entry, std::less<>> commands;
  boost::asio::thread_pool tasks;
  boost::asio::thread_pool blocking;

  std::mutex running_mutex;
  std::condition_variable idle;
  // Posted calls not yet finished, queued ones included; sync calls are not counted. Guarded by
  // running_mutex.
  std::size_t running = 0;
};

CommandTable::CommandTable(PoolSizes sizes) : impl_(std::make_unique<Impl>(sizes)) {}

CommandTable::~CommandTable() {
  wait_idle();
  // The last job may still be leaving its handler when the count reaches zero. Jobs hold a plain
  // pointer to Impl, so the threads must end before it is destroyed.
  impl_->tasks.join();
  impl_->blocking.join();
}

void CommandTable::add(std::string name, Mode mode, Body body) {
  if (!body) throw std::logic_error("command without a body: " + name);
  // emplace leaves an existing entry alone, so the first registration stays in force when the
  // second throws.
  auto [it, inserted] = impl_->commands.emplace(name, Entry{mode, std::move(body), {}});
  if (!inserted) throw std::logic_error("command registered twice: " + name);
}

void CommandTable::add_text(std::string name, Mode mode, TextBody body) {
  if (!body) throw std::logic_error("command without a body: " + name);
  auto [it, inserted] = impl_->commands.emplace(name, Entry{mode, {}, std::move(body)});
  if (!inserted) throw std::logic_error("command registered twice: " + name);
}

bool CommandTable::has(const std::string& name) const { return impl_->commands.count(name) > 0; }

Mode CommandTable::mode(const std::string& name) const { return impl_->commands.at(name).mode; }

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(impl_->commands.size());
  for (const auto& [name, entry] : impl_->commands) out.push_back(name);
  return out;
}

std::string CommandTable::not_found_text(const std::string& name) { return "Command " + name + " not found"; }

std::string CommandTable::json_string(const std::string& text) {
  // Texts reach us from the system's own messages; replace invalid UTF-8 rather than fail.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Runs the body and answers exactly once. The payload is never logged: it may hold API keys.
void run_and_answer(const std::string& name, const Entry& entry, Json payload, const Responder& respond) {
  // Stays false until a reply is in hand, so every path through an exception ends as a rejection.
  bool ok = false;
  std::string text;
  try {
    Args args(name, std::move(payload));
    if (entry.text_body) {
      TextReply reply = entry.text_body(args);
      ok = reply.ok();
      text = ok ? std::move(reply.value()) : CommandTable::json_string(reply.error());
    } else if (Reply reply = entry.body(args); reply.ok()) {
      try {
        text = reply.value().dump();
        // Set only after dump() has succeeded: it throws on a string that is not valid UTF-8, and
        // the answer is then a rejection.
        ok = true;
      } catch (const std::exception& e) {
        text = CommandTable::json_string(e.what());
      }
    } else {
      text = CommandTable::json_string(reply.error());
    }
  } catch (const ArgumentError& e) {
    // Caught ahead of std::exception, its base, so that the page gets the argument text unprefixed
    // and no error is logged.
    text = CommandTable::json_string(e.what());
  } catch (const std::exception& e) {
    diag::error(kTarget, "command failed", {{"command", name}, {"error", e.what()}});
    text = CommandTable::json_string("command " + name + " failed: " + e.what());
  } catch (...) {
    diag::error(kTarget, "command failed", {{"command", name}});
    text = CommandTable::json_string("command " + name + " failed");
  }
  // Kept outside the first try, so that a throwing responder is logged and not called a second
  // time.
  try {
    respond(ok, std::move(text));
  } catch (const std::exception& e) {
    diag::error(kTarget, "responder failed", {{"command", name}, {"error", e.what()}});
  }
}

}  // namespace

bool CommandTable::invoke(const std::string& name, const std::string& args_json, Responder respond) {
  // Looked up before the text is read, so an unknown name returns false unanswered even when its
  // arguments are malformed.
  if (!has(name)) return false;
  Json payload = Json::object();
  if (!args_json.empty()) {
    // Refused before parsing: the bodies copy and write their arguments out again, and both
    // recurse once per level.
    if (auto deep = platform::json::depth_error(args_json)) {
      respond(false, json_string(std::string("invalid args for command `") + name + "`: " + *deep));
      return true;
    }
    try {
      payload = Json::parse(args_json);
    } catch (const std::exception& e) {
      // A bridge hands over what the page serialised; unreadable text still gets one answer.
      // The parser's message can repeat the whole unfinished token: quote a short excerpt.
      respond(false, json_string(std::string("invalid args for command `") + name + "`: " +
                                 platform::utf8::excerpt(e.what())));
      return true;
    }
  }
  return invoke_json(name, std::move(payload), std::move(respond));
}

bool CommandTable::invoke_json(const std::string& name, Json args, Responder respond) {
  auto it = impl_->commands.find(name);
  if (it == impl_->commands.end()) return false;
  const Entry& entry = it->second;
  if (entry.mode == Mode::Sync) {
    run_and_answer(name, entry, std::move(args), respond);
    return true;
  }
  {
    std::lock_guard lock(impl_->running_mutex);
    // Counted before posting. Otherwise wait_idle could see zero while a job is queued, or a quick
    // job could decrement first and wrap the unsigned count.
    ++impl_->running;
  }
  auto& pool = entry.mode == Mode::Async ? impl_->tasks : impl_->blocking;
  Impl* impl = impl_.get();
  // The job owns copies of the name and entry, since the caller's references may be gone when it
  // runs.
  boost::asio::post(pool, [impl, name, entry = entry, args = std::move(args), respond = std::move(respond)]() mutable {
    run_and_answer(name, entry, std::move(args), respond);
    // Taken after the responder has returned, so wait_idle also means that the answers were handed
    // over.
    std::lock_guard lock(impl->running_mutex);
    if (--impl->running == 0) impl->idle.notify_all();
  });
  return true;
}

void CommandTable::invoke_or_reject(const std::string& name, const std::string& args_json, Responder respond) {
  // respond is passed as a copy, which leaves it usable here when invoke returns false.
  if (!invoke(name, args_json, respond)) respond(false, json_string(not_found_text(name)));
}

// Must not be called from an async body: that call is itself counted, so the wait would not end.
void CommandTable::wait_idle() {
  std::unique_lock lock(impl_->running_mutex);
  impl_->idle.wait(lock, [this] { return impl_->running == 0; });
}

}  // namespace desktop::ipc
