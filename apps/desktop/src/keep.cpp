#include "keep.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "app/app.h"
#include "ask.h"
#include "live.h"
#include "platform/events.h"
#include "platform/utf8.h"
#include "session_store/sessions.h"
#include "store.h"

namespace desktop {

namespace ss = session_store;

namespace {

constexpr const char* kTarget = "desktop::keep";
// Entries stored this long before the live start still belong to it (the first utterance can
// begin before the start was confirmed), as the page counts them when it takes a session up again.
constexpr std::int64_t kOverlapMs = 5000;
// How long a quit's keeping waits for the stopped pipeline to transcribe what it still holds;
// then what is left is marked as not transcribed, which takes no service and at most a few
// seconds (a request in flight is cancelled).
constexpr std::chrono::milliseconds kLastLinesWait{3000};
constexpr std::chrono::milliseconds kMarksWait{4000};

bool blank(const std::string& s) { return platform::utf8::trim_white_space(s, platform::utf8::Reading::Loose).empty(); }

bool starts_with(const std::optional<std::string>& s, const char* prefix) {
  return s && s->rfind(prefix, 0) == 0;
}

// "system:12~2" -> "system:12": the page gives an id a session already holds a suffix.
std::string base_of(const std::string& id) {
  const auto tilde = id.rfind('~');
  if (tilde == std::string::npos || tilde + 1 >= id.size()) return id;
  for (std::size_t i = tilde + 1; i < id.size(); ++i)
    if (id[i] < '0' || id[i] > '9') return id;
  return id.substr(0, tilde);
}

std::string distinct_id(const std::string& id, const std::set<std::string>& taken) {
  if (!taken.count(id)) return id;
  for (int n = 2;; ++n) {
    std::string candidate = id + "~" + std::to_string(n);
    if (!taken.count(candidate)) return candidate;
  }
}

bool in_progress(const ss::EntryRecord& e) {
  auto it = e.extra.find(kInProgressMember);
  return it != e.extra.end() && it->is_boolean() && it->get<bool>();
}

struct LiveSnapshot {
  std::string session_id;
  std::vector<TranscriptLine> lines;
  std::map<std::uint64_t, std::int64_t> started_at;
};

std::optional<LiveSnapshot> live_snapshot(LiveHub& live) {
  std::shared_ptr<LineStore> store;
  LiveSnapshot out;
  {
    std::lock_guard lock(live.mutex);
    if (!live.page_session_id) return std::nullopt;
    out.session_id = *live.page_session_id;
    if (live.session) store = live.session->lines;
    else if (live.switching && live.switching_lines) store = live.switching_lines;
    else store = live.ended_lines;
  }
  if (store) {
    std::lock_guard ll(store->mutex);
    out.lines = store->lines;
    out.started_at = store->started_at;
  }
  return out;
}

ss::db::SqlResult<void> run(ss::db::Connection& conn, const char* sql, std::initializer_list<ss::db::Value> values) {
  auto st = conn.prepare(sql);
  if (!st) return vq::fail(st.error());
  if (auto b = st->bind_all(values); !b) return b;
  return st->run();
}

}  // namespace

std::optional<KeptAnswer> kept_answer(const AskEntry& e, const std::optional<std::string>& stopped_mark) {
  KeptAnswer out;
  out.base_id = "ai-" + std::to_string(e.id);
  out.at = static_cast<std::int64_t>(e.at_ms);
  out.question = e.question;
  out.source = e.kind;
  if (!e.done) {
    // Still coming: the question and what has arrived, flagged so that a later save replaces it.
    out.answer = e.answer;
    out.in_progress = true;
    return out;
  }
  // What the error says of the end, as the page marks it.
  std::optional<std::string> failed;
  if (e.error && !blank(*e.error)) {
    const std::string error(platform::utf8::trim_white_space(*e.error, platform::utf8::Reading::Loose));
    if (starts_with(e.error, kCutOffPrefix)) {
      failed = std::string(kCutOffSuffix).substr(2);
    } else if (starts_with(e.error, kCutShortPrefix)) {
      const std::string why(platform::utf8::trim_white_space(std::string_view(*e.error).substr(std::strlen(kCutShortPrefix)),
                                                             platform::utf8::Reading::Loose));
      failed = "(Cut short: " + why + ")";
    } else if (error == kNoTextError) {
      failed = "(" + error + ")";
    } else {
      failed = kFailedMarkPrefix + error + ")";
    }
  }
  auto marked = [&](const std::string& mark) { return blank(e.answer) ? mark : e.answer + "\n\n" + mark; };
  if (failed) out.answer = marked(*failed);
  else if (e.interrupted && stopped_mark) out.answer = marked(*stopped_mark);
  else if (blank(e.answer)) return std::nullopt;
  else out.answer = e.interrupted ? e.answer + kStoppedSuffix : e.answer;
  return out;
}

vq::Result<KeepReport, std::string> keep_page_session(StoreHub& store, LiveHub& live, AskState& asks, KeepMode mode,
                                                      std::int64_t now_ms) {
  KeepReport report;
  std::set<std::uint64_t> stopped;
  if (mode == KeepMode::Ending) {
    // The sentence in progress is finished by the stop, as an End would take it, within a limit.
    stop_live_session(live);
    const auto wait = [&](std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (live.is_stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    wait(kLastLinesWait);
    // Never silence: what was not transcribed in time is written as marks of its side.
    if (live.is_stopping()) {
      skip_live_stops(live, transcription::streamer::Untranscribed::Closing);
      wait(kMarksWait);
    }
    for (auto id : stop_and_keep_asks(asks)) stopped.insert(id);
  }
  auto snap = live_snapshot(live);
  if (!snap) return report;
  report.session_id = snap->session_id;
  const std::vector<AskEntry> answers = snapshot_ask_entries(asks);

  std::lock_guard lock(store.mutex);
  // A save the page sends after a quit's keeping was made before this end: it must not take it back.
  if (mode == KeepMode::Ending) store.closing = true;
  if (auto r = ensure_store_open(store); !r) return vq::fail(r.error());
  if (store.kept_open) return vq::fail(*store.kept_open);
  if (store.reopened_after_replacement) return vq::fail(replaced_text(store.store->data_dir / ss::kDatabaseName));
  auto& conn = store.store->conn;
  auto session = ss::get_session(conn, snap->session_id);
  if (!session) return vq::fail(store_error_text(store, session.error()));
  // A session the page deleted (or never saved) is not made again.
  if (!*session) return report;
  const ss::SessionRecord& record = **session;

  auto tx = ss::db::Transaction::begin(conn);
  if (!tx) return vq::fail(store_error_text(store, ss::database_error(tx.error())));
  auto fail = [&](const ss::db::SqlError& e) { return vq::fail(store_error_text(store, ss::database_error(e))); };

  if (record.save_transcript) {
    std::set<std::string> taken;
    // What this live run already stored, by the id the page gave it before any suffix.
    std::set<std::string> had;
    std::map<std::string, std::string> answer_had;  // base id -> stored id, for answers
    std::map<std::string, bool> answer_open;        // stored id -> still flagged in progress
    const auto first = snap->started_at.find(0);
    const std::int64_t span_start = first != snap->started_at.end() ? first->second : now_ms;
    for (const auto& e : record.timeline ? *record.timeline : std::vector<ss::EntryRecord>{}) {
      taken.insert(e.id);
      if (e.kind == "ai") continue;
      if (e.at >= span_start - kOverlapMs) had.insert(base_of(e.id));
    }
    for (const auto& a : answers) {
      // Stopped by this keeping, or by the page's own end a moment before (its save of the
      // stopped answer may not have landed: a quit past its limit, a page slow under load).
      const bool ended_here = stopped.count(a.id) || a.stopped_by_end;
      auto kept = kept_answer(a, ended_here ? std::optional<std::string>(kSessionEndMark) : std::nullopt);
      if (!kept) continue;
      // The page's entry of this very ask: the same id before any suffix, time and question.
      std::optional<std::string> stored_id;
      bool open = false;
      for (const auto& e : record.timeline ? *record.timeline : std::vector<ss::EntryRecord>{}) {
        if (e.kind == "ai" && base_of(e.id) == kept->base_id && e.at == kept->at && e.question == kept->question) {
          stored_id = e.id;
          open = in_progress(e);
        }
      }
      // The page kept it whole, unless this very keeping stopped it: a page that saw it stopped
      // before the keeping began marks it as any stopped answer, not as the session's end.
      if (stored_id && !open && !ended_here) continue;
      ss::EntryRecord entry;
      entry.id = stored_id ? *stored_id : distinct_id(kept->base_id, taken);
      taken.insert(entry.id);
      entry.at = kept->at;
      entry.kind = "ai";
      entry.question = kept->question;
      entry.answer = kept->answer;
      entry.source = kept->source;
      if (kept->in_progress) entry.extra[kInProgressMember] = true;
      if (auto w = ss::upsert_entry(conn, record.id, entry); !w) return vq::fail(store_error_text(store, w.error()));
      ++report.answers;
    }
    const auto now = now_ms;
    for (const auto& l : snap->lines) {
      // Lines the pipeline finished; at a quit also those it still held (what was on screen).
      if (blank(l.text) || (!l.is_final && mode != KeepMode::Ending)) continue;
      const std::string base = l.source + ":" + std::to_string(l.id);
      if (had.count(base)) continue;
      ss::EntryRecord entry;
      entry.id = distinct_id(base, taken);
      taken.insert(entry.id);
      const auto gen = snap->started_at.find(l.id / 1000000ULL);
      entry.at = gen != snap->started_at.end() ? std::min<std::int64_t>(gen->second + static_cast<std::int64_t>(l.start_ms), now)
                                               : now;
      entry.kind = l.source == "system" ? "callee" : "you";
      entry.text = std::string(platform::utf8::trim_white_space(l.text, platform::utf8::Reading::Loose));
      if (auto w = ss::upsert_entry(conn, record.id, entry); !w) return vq::fail(store_error_text(store, w.error()));
      ++report.lines;
    }
    if (report.lines + report.answers > 0) {
      if (auto r = run(conn, "UPDATE sessions SET has_timeline = 1 WHERE id = ?1", {ss::db::view(record.id)}); !r)
        return fail(r.error());
    }
  }
  if (mode == KeepMode::Ending && record.status == "live") {
    if (auto r = run(conn, "UPDATE sessions SET status = 'ended', ended_at = ?1 WHERE id = ?2 AND status = 'live'",
                     {ss::db::Value(now_ms), ss::db::view(record.id)});
        !r)
      return fail(r.error());
    report.ended = true;
  }
  if (auto c = tx->commit(); !c) return fail(c.error());
  return report;
}

void register_keep(App& app) {
  std::weak_ptr<StoreHub> weak_store = app.hubs().get<StoreHub>();
  std::weak_ptr<LiveHub> weak_live = app.hubs().get<LiveHub>();
  std::weak_ptr<AskHub> weak_ask = app.hubs().get<AskHub>();
  app.keep_page_session = [weak_store, weak_live, weak_ask](bool ending, std::int64_t at_ms) {
    auto store = weak_store.lock();
    auto live = weak_live.lock();
    auto ask = weak_ask.lock();
    if (!store || !live || !ask) return;
    auto kept = keep_page_session(*store, *live, *ask->state, ending ? KeepMode::Ending : KeepMode::StillLive, at_ms);
    if (!kept) {
      diag::error(kTarget, "Velquin could not keep the live session itself", {{"error", kept.error()}});
      return;
    }
    if (kept->session_id.empty()) return;
    diag::warn(kTarget, "Velquin kept the live session itself",
               {{"session", kept->session_id},
                {"lines", std::to_string(kept->lines)},
                {"answers", std::to_string(kept->answers)},
                {"ended", kept->ended ? "yes" : "no"}});
  };
}

}  // namespace desktop
