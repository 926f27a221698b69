/*
 * Gives the tests file access, raw SQL and a store ready for use. The raw helpers open a
 * connection of their own for each call, apart from the store's. The store helpers turn JSON text
 * into a batch with delta_from_json and write it with apply_delta. Where a database or store call
 * fails, std::runtime_error carries its message, since a helper that returns a value cannot use
 * ASSERT.
 */
#include "test_support.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "test_support/piped_child.h"

namespace session_store::testing {

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A file that cannot be opened gives the same empty string as an empty file.
std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string in_child_bound_by_permissions(const std::function<std::string()>& body) {
  test_support::PipedChild child([&](int, int answers) {
    if (::geteuid() == 0) {
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[2]{};
      // A child that cannot read or change its capabilities stops before body could run with
      // root's rights.
      if (::syscall(SYS_capget, &head, caps) != 0) ::_exit(3);
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Version 3 spreads the capabilities over two 32-bit words: number 33 would be bit 1 of
        // word 1. Clearing the permitted bit as well keeps body from raising the capability again.
        caps[cap / 32].effective &= ~(1u << (cap % 32));
        caps[cap / 32].permitted &= ~(1u << (cap % 32));
      }
      if (::syscall(SYS_capset, &head, caps) != 0) ::_exit(3);
    }
    const std::string out = body();
    (void)!::write(answers, out.data(), out.size());
  });
  std::string out;
  // Read to the end before finish, as a child whose answer overfills the pipe stays in write until
  // someone reads.
  for (char c; child.read_byte(c);) out += c;
  return child.finish() ? out : "child failed: " + out;
}

db::Connection raw_open(const fs::path& p) {
  auto c = db::Connection::open(p);
  if (!c) throw std::runtime_error("cannot open " + p.string() + ": " + c.error().message);
  return std::move(*c);
}

long long raw_int(const fs::path& db, const std::string& sql) {
  auto c = raw_open(db);
  auto v = db::query_int(c, sql);
  if (!v) throw std::runtime_error(sql + ": " + v.error().message);
  return *v;
}

void raw_exec(const fs::path& db, const std::string& sql) {
  auto c = raw_open(db);
  auto r = c.exec(sql);
  if (!r) throw std::runtime_error(sql + ": " + r.error().message);
}

}  // namespace session_store::testing

#include <gtest/gtest.h>

namespace session_store::testing {

OpenedStore open_ok(const fs::path& dir) {
  auto r = open_store(dir, migrations());
  if (!r) throw std::runtime_error("open_store failed: " + r.error().message());
  return std::move(*r);
}

void apply_ok(Store& s, const std::string& delta_json) {
  auto d = delta_from_json(json::parse(delta_json));
  if (!d) throw std::runtime_error("delta: " + d.error());
  auto r = apply_delta(s, *d);
  if (!r) throw std::runtime_error("apply_delta failed: " + r.error().message());
}

// Entry ids start again at e0 in every session: 2 sessions of 3 entries give s0 and s1, each with
// e0, e1 and e2 at 0, 1 and 2.
std::string sessions_batch(int n, int entries, const std::string& prefix) {
  json sessions = json::array();
  for (int i = 0; i < n; i++) {
    json ups = json::array();
    for (int e = 0; e < entries; e++)
      ups.push_back({{"id", "e" + std::to_string(e)}, {"at", e}, {"kind", "line"}, {"text", "text " + std::to_string(e)}});
    sessions.push_back({{"meta", {{"id", prefix + std::to_string(i)}, {"title", "T" + std::to_string(i)}, {"createdAt", i}}},
                        {"entriesUpsert", ups}});
  }
  return json{{"sessions", sessions}}.dump();
}

}  // namespace session_store::testing
