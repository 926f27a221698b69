// Tests of the live pipeline: every notice a session shows, as it is set.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app_core/live.h"

namespace notice_log {

// Every notice a session shows, as it is set (stamped with the session's clock).
struct NoticeLog {
  struct Seen {
    std::uint64_t t_ms;
    app_core::live::LiveNotice notice;
  };
  explicit NoticeLog(app_core::live::LiveShared& sh) : sh_(sh) {
    std::lock_guard<std::mutex> lk(sh.notices_mutex);
    sh.notice_observer = [this](const app_core::live::LiveNotice& n) {
      std::lock_guard<std::mutex> g(m_);
      seen_.push_back({sh_.now_ms(), n});
    };
  }
  NoticeLog(const NoticeLog&) = delete;
  NoticeLog& operator=(const NoticeLog&) = delete;
  ~NoticeLog() {
    std::lock_guard<std::mutex> lk(sh_.notices_mutex);
    sh_.notice_observer = nullptr;
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  std::string describe() {
    std::string out = "notices:\n";
    for (const auto& s : seen()) {
      out += "  " + std::to_string(s.t_ms) + " ms " + s.notice.key + " (" + std::to_string(s.notice.severity) +
             "): " + s.notice.text + "\n";
    }
    return out;
  }

 private:
  app_core::live::LiveShared& sh_;
  std::mutex m_;
  std::vector<Seen> seen_;
};

}  // namespace notice_log
