// The table of IPC commands: matches the page's command name, takes the arguments, runs the
// body on the right thread and answers through the Responder exactly once.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipc/args.h"
#include "platform/result.h"

namespace desktop::ipc {

// ok: resolve the page's promise with this JSON text; !ok: reject it with this JSON text
// (always a JSON string for this system's rejections).
using Responder = std::function<void(bool ok, std::string json_text)>;

// What a body gives back: a JSON value (null for "no result") or the error text.
using Reply = vq::Result<OJson, std::string>;
// A body takes its arguments first (in table order; a bad argument throws ArgumentError and
// nothing else happens), then does its work.
using Body = std::function<Reply(const Args&)>;

enum class Mode {
  Sync,           // on the caller's (event-loop) thread, inside invoke()
  Async,          // on a task thread; answered later from that thread
  AsyncBlocking,  // on the pool for blocking work; answered later from that thread
};

// A body that writes its reply's JSON text itself (a large reply needs no tree to be built and
// copied): the text, which must be well-formed JSON, or the error text.
using TextReply = vq::Result<std::string, std::string>;
using TextBody = std::function<TextReply(const Args&)>;

// Convenience for bodies without a result value.
inline Reply null_reply() { return OJson(nullptr); }

struct PoolSizes {
  std::size_t tasks = 2;
  std::size_t blocking = 8;
};

class CommandTable {
 public:
  explicit CommandTable(PoolSizes sizes = {});
  // Waits for the async commands that still run (their responders are still called).
  ~CommandTable();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Adding a name twice is a programming error (throws std::logic_error).
  void add(std::string name, Mode mode, Body body);
  void add_sync(std::string name, Body body) { add(std::move(name), Mode::Sync, std::move(body)); }
  void add_async(std::string name, Body body) { add(std::move(name), Mode::Async, std::move(body)); }
  void add_async_blocking(std::string name, Body body) {
    add(std::move(name), Mode::AsyncBlocking, std::move(body));
  }

  void add_text(std::string name, Mode mode, TextBody body);
  void add_sync_text(std::string name, TextBody body) { add_text(std::move(name), Mode::Sync, std::move(body)); }

  bool has(const std::string& name) const;
  Mode mode(const std::string& name) const;  // throws std::out_of_range for an unknown name
  std::vector<std::string> names() const;    // sorted

  // Called on the event-loop thread. Unknown name: returns false and does not answer (the
  // caller rejects with not_found_text). Known name: returns true; the responder is called
  // exactly once, before returning for sync commands, later from a pool thread for async ones.
  // args_json is the page's JSON text; empty counts as {}.
  bool invoke(const std::string& name, const std::string& args_json, Responder respond);
  // The same with the arguments already read.
  bool invoke_json(const std::string& name, Json args, Responder respond);

  // Runs a known or unknown command and answers every case through the responder, the
  // unknown name with the not-found rejection (for bridges that have no fallback of their own).
  void invoke_or_reject(const std::string& name, const std::string& args_json, Responder respond);

  // Blocks until no async command is running (tests and tools).
  void wait_idle();

  // "Command {name} not found"
  static std::string not_found_text(const std::string& name);
  // A text encoded as a JSON string (the form of every rejection).
  static std::string json_string(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::ipc
