// Temporary folders and small database helpers for the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "session_store/db.h"
#include "test_support/temp_dir.h"

namespace session_store::testing {

namespace fs = std::filesystem;

using TempDir = ::test_support::TempDir;

void write_bytes(const fs::path& p, const std::string& bytes);
std::string read_bytes(const fs::path& p);

// Runs `body` in a child process whose file permissions hold even when the tests run as root
// (root reads and writes any file whatever its mode: the child gives up the capabilities that
// override them), and returns what it returned; "child failed" when it did not finish.
std::string in_child_bound_by_permissions(const std::function<std::string()>& body);

// A plain connection for inspecting a file behind the store's back.
db::Connection raw_open(const fs::path& p);
long long raw_int(const fs::path& db, const std::string& sql);
void raw_exec(const fs::path& db, const std::string& sql);

}  // namespace session_store::testing

#include "session_store/sessions.h"
#include "session_store/store.h"

namespace session_store::testing {

// Opens the store in `dir` with this build's migrations; fails the test on error.
OpenedStore open_ok(const fs::path& dir);
// Applies a batch given as JSON text; fails the test on error.
void apply_ok(Store& s, const std::string& delta_json);
// A batch adding `n` sessions "s0".."s{n-1}" with `entries` entries each.
std::string sessions_batch(int n, int entries, const std::string& prefix = "s");

// A test with a store freshly opened in a folder of its own.
class OpenStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  OpenedStore o = open_ok(dir.path());
  Store& s = o.store;
};

}  // namespace session_store::testing
