// Test helpers: temporary folders, digests, archives built in memory and a loopback release
// server that serves listings, assets (with redirects, missing lengths, short bodies and slow
// trickles), speech-model files and an Ollama pull stream.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_server.h"
#include "test_support/temp_dir.h"

namespace ps_test {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  static const char* d = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(d[md[i] >> 4]);
    out.push_back(d[md[i] & 15]);
  }
  return out;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct Entry {
  std::string name;
  std::string bytes;
  unsigned mode = 0100644;  // with the file type bits
};

inline std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A zip archive written byte by byte (stored entries, made on Unix), so a test controls exactly
// what the central directory says: `mode` goes to the upper half of the external attributes as
// given, file-type bits or not. A name ending in "/" is a folder.
inline std::string make_zip(const std::vector<Entry>& entries) {
  auto u16 = [](std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](std::string& out, std::uint32_t v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
  };
  std::string body, central;
  for (const auto& e : entries) {
    const std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    const std::uint32_t crc = crc32(e.bytes);
    const auto size = static_cast<std::uint32_t>(e.bytes.size());
    u32(body, 0x04034b50);
    u16(body, 20);      // version needed
    u16(body, 0x0800);  // names are UTF-8
    u16(body, 0);       // stored
    u16(body, 0);
    u16(body, 0x21);  // 1980-01-01
    u32(body, crc);
    u32(body, size);
    u32(body, size);
    u16(body, static_cast<unsigned>(e.name.size()));
    u16(body, 0);
    body += e.name;
    body += e.bytes;

    u32(central, 0x02014b50);
    u16(central, (3u << 8) | 30u);  // made by Unix
    u16(central, 20);
    u16(central, 0x0800);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, static_cast<unsigned>(e.name.size()));
    u16(central, 0);  // extra
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, static_cast<std::uint32_t>(e.mode) << 16);
    u32(central, offset);
    central += e.name;
  }
  std::string out = body + central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<unsigned>(entries.size()));
  u16(out, static_cast<unsigned>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, static_cast<std::uint32_t>(body.size()));
  u16(out, 0);
  return out;
}

// Entries with mode 0120777 become symbolic links to `bytes`.
inline std::string make_tgz(const std::vector<Entry>& entries) {
  TempDir dir;
  const fs::path file = dir.path() / "a.tgz";
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, file.c_str());
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if ((e.mode & 0170000) == 0120000) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.bytes.c_str());
      archive_entry_set_perm(en, 0777);
      archive_write_header(a, en);
    } else if ((e.mode & 0170000) == 0040000) {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
      archive_write_header(a, en);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, e.mode & 0777);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.bytes.size()));
      archive_write_header(a, en);
      archive_write_data(a, e.bytes.data(), e.bytes.size());
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return read_file(file);
}

// `bytes` as one gzip stream (one member), as gzip writes it.
inline std::string gzip_bytes(const std::string& bytes) {
  TempDir dir;
  const fs::path gz = dir.path() / "a.gz";
  struct archive* w = archive_write_new();
  archive_write_add_filter_gzip(w);
  archive_write_set_format_raw(w);
  archive_write_open_filename(w, gz.c_str());
  struct archive_entry* en = archive_entry_new();
  archive_entry_set_filetype(en, AE_IFREG);
  archive_entry_set_size(en, static_cast<la_int64_t>(bytes.size()));
  archive_write_header(w, en);
  archive_write_data(w, bytes.data(), bytes.size());
  archive_entry_free(en);
  archive_write_close(w);
  archive_write_free(w);
  return read_file(gz);
}

// The plain tar of the entries (plain files), ending with its two blocks of zeros and nothing
// after them.
inline std::string make_tar(const std::vector<Entry>& entries) {
  TempDir dir;
  const fs::path file = dir.path() / "a.tar";
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no padding past the two end blocks
  archive_write_open_filename(a, file.c_str());
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, AE_IFREG);
    archive_entry_set_perm(en, e.mode & 0777);
    archive_entry_set_size(en, static_cast<la_int64_t>(e.bytes.size()));
    archive_write_header(a, en);
    archive_write_data(a, e.bytes.data(), e.bytes.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return read_file(file);
}

// A gzip tarball whose gzip stream is whole but whose tar stops right after its last entry
// with only `end_blocks` of its two blocks of zeros: what "tar | gzip" leaves when tar is killed.
inline std::string make_tgz_without_end(const std::vector<Entry>& entries, std::size_t end_blocks = 0) {
  std::string tar = make_tar(entries);
  tar.resize(tar.size() - (2 - end_blocks) * 512);
  return gzip_bytes(tar);  // gzipped whole, as one stream
}

// How an asset is served.
struct Served {
  std::string bytes;
  enum class Mode { Normal, NoLength, CutShort, Trickle, HugeLength, Status } mode = Mode::Normal;
  int status = 200;
};

// A release server on 127.0.0.1: GET /repos/{owner}/{name}/releases (listing set per repo),
// GET /dl/{name} (assets), GET /hop/{n}/{name} (n redirects before /dl/{name}, alternately
// absolute and relative), POST /api/pull (lines set by the test).
class ReleaseServer {
 public:
  ReleaseServer()
      : server_([this](const testing_support::HttpRequest& r, testing_support::Connection& c) { serve(r, c); }) {}

  std::string base() const { return server_.url(); }
  std::string dl(const std::string& name) const { return base() + "/dl/" + name; }

  void set_listing(const std::string& repo, int status, std::string body) {
    std::lock_guard l(m_);
    listings_[repo] = {status, std::move(body)};
  }
  void set_asset(const std::string& name, Served s) {
    std::lock_guard l(m_);
    assets_[name] = std::move(s);
  }
  void set_pull(int status, std::vector<std::string> lines) {
    std::lock_guard l(m_);
    pull_status_ = status;
    pull_lines_ = std::move(lines);
  }
  // An asset entry of a release listing that points at this server.
  nlohmann::json asset_json(const std::string& name, const std::string& bytes) const {
    return {{"name", name}, {"browser_download_url", dl(name)}, {"size", bytes.size()}, {"digest", "sha256:" + sha256_hex(bytes)}};
  }
  std::vector<testing_support::HttpRequest> requests() const { return server_.requests(); }
  std::atomic<int> trickle_peers_gone{0};

 private:
  void serve(const testing_support::HttpRequest& r, testing_support::Connection& c) {
    std::string target = r.target;
    if (target.rfind("/repos/", 0) == 0) {
      auto end = target.find("/releases");
      std::string repo = target.substr(7, end - 7);
      std::pair<int, std::string> l;
      {
        std::lock_guard g(m_);
        l = listings_.count(repo) ? listings_[repo] : std::pair<int, std::string>{404, "{}"};
      }
      std::vector<std::pair<std::string, std::string>> extra = {{"Content-Length", std::to_string(l.second.size())}};
      if (l.first == 301) extra.push_back({"Location", base() + "/elsewhere"});
      c.head(l.first, "application/json", extra);
      c.write(l.second);
      return;
    }
    if (target.rfind("/hop/", 0) == 0) {
      auto slash = target.find('/', 5);
      int n = std::stoi(target.substr(5, slash - 5));
      std::string name = target.substr(slash + 1);
      std::string next = n <= 1 ? "/dl/" + name : "/hop/" + std::to_string(n - 1) + "/" + name;
      // Alternate absolute and relative references; the relative ones must keep the port.
      std::string location = n % 2 ? base() + next : next;
      c.head(302, "text/plain", {{"Location", location}, {"Content-Length", "0"}});
      return;
    }
    if (target == "/api/pull") {
      int status;
      std::vector<std::string> lines;
      {
        std::lock_guard g(m_);
        status = pull_status_;
        lines = pull_lines_;
      }
      c.head(status, "application/x-ndjson");
      for (const auto& line : lines) {
        if (line == "<stall>") {
          c.wait_for_peer_close(std::chrono::seconds(30));
          return;
        }
        c.write(line + "\n");
      }
      return;
    }
    if (target.rfind("/dl/", 0) == 0) {
      std::string name = target.substr(4);
      Served s;
      {
        std::lock_guard g(m_);
        if (!assets_.count(name)) {
          c.head(404, "text/plain", {{"Content-Length", "9"}});
          c.write("not found");
          return;
        }
        s = assets_[name];
      }
      using M = Served::Mode;
      switch (s.mode) {
        case M::Normal:
          c.head(200, "application/octet-stream", {{"Content-Length", std::to_string(s.bytes.size())}});
          c.write(s.bytes);
          break;
        case M::NoLength:
          c.head(200, "application/octet-stream");
          c.write(s.bytes);
          break;
        case M::CutShort:
          c.head(200, "application/octet-stream", {{"Content-Length", std::to_string(s.bytes.size() + 100)}});
          c.write(s.bytes);
          break;
        case M::HugeLength:
          c.head(200, "application/octet-stream", {{"Content-Length", "900000000000000"}});
          c.wait_for_peer_close(std::chrono::seconds(30));
          break;
        case M::Status:
          c.head(s.status, "text/plain", {{"Content-Length", "0"}});
          break;
        case M::Trickle: {
          c.head(200, "application/octet-stream", {{"Content-Length", std::to_string(s.bytes.size())}});
          // A few bytes, then silence until the client gives up (bounded).
          c.write(s.bytes.substr(0, 10));
          if (c.wait_for_peer_close(std::chrono::seconds(60))) ++trickle_peers_gone;
          break;
        }
      }
    }
  }

  std::mutex m_;
  std::map<std::string, std::pair<int, std::string>> listings_;
  std::map<std::string, Served> assets_;
  int pull_status_ = 200;
  std::vector<std::string> pull_lines_;
  // Last: it is stopped, its connections ended, before what they read goes.
  testing_support::LoopbackServer server_;
};

}  // namespace ps_test
