// A seeded random walk through what happens to the session database while Velquin runs and
// between runs: the page's saves (made as the page makes them, from what the store last
// acknowledged), reads, restarts, another program's writes, a restore tool's copy renamed over
// the file, the file deleted, moved away or replaced by one that is no database, the file
// changed in place (a copy written over it, cut short or emptied, its header overwritten), a
// folder, a FIFO or a link to an older copy put at its name (quitting and starting with it
// there), and random damage to one page of a table or an index (the first, a middle or the last
// leaf, an interior page, the root, the first page of a long answer's overflow chain) between
// runs. After every step: every save the store acknowledged is in velquin.db (or the file
// another program put there took its place, and the page's next save was refused and told);
// nothing the store had open is lost when its file goes or something else stands at its name;
// every session is listable; after damage, every row that a read of that row alone by its rowid
// still gives is back; and no step waits more than 20 s (a hang, broken by writing to a FIFO at
// the name, is reported; the bound is a hang guard: a busy machine's disk syncs and the store's
// own second of waiting for a quiet file must not trip it).
//
// VQ_STORE_FAULTS_SEED=N runs that seed alone (VQ_STORE_FAULTS_STEPS its number of steps); a
// failure names its seed and the steps that led to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "session_store/db.h"
#include "store.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using ipc::Json;
namespace fs = std::filesystem;
namespace db = session_store::db;

namespace {

struct Line {
  std::string text, answer;  // no answer: empty
  bool operator==(const Line&) const = default;
};
struct Session {
  std::string id, title, status;
  int64_t created = 0;
  std::vector<std::pair<std::string, Line>> lines;  // in the page's order
  std::map<std::string, Line> line_map() const { return {lines.begin(), lines.end()}; }
};
// What a file holds, as compared: session id -> (title, status, lines by id).
struct Held {
  std::string title, status;
  std::map<std::string, Line> lines;
  bool operator==(const Held&) const = default;
};
using Contents = std::map<std::string, Held>;

std::string describe(const Contents& c) {
  std::ostringstream o;
  for (const auto& [id, h] : c) o << id << "(" << h.title << "," << h.status << "," << h.lines.size() << " lines) ";
  return o.str();
}

Json meta_json(const Session& s) {
  return {{"id", s.id}, {"title", s.title}, {"status", s.status}, {"createdAt", s.created}};
}
Json line_json(const std::string& id, const Line& l) {
  Json j = {{"id", id}, {"at", 1000}, {"kind", "callee"}, {"text", l.text}};
  if (!l.answer.empty()) j["answer"] = l.answer;
  return j;
}

std::vector<Session> sessions_of(const Json& list) {
  std::vector<Session> out;
  for (const auto& s : list) {
    Session x{s.at("id"), s.value("title", ""), s.value("status", ""), s.value("createdAt", int64_t(0)), {}};
    if (s.contains("timeline"))
      for (const auto& e : s["timeline"]) x.lines.push_back({e.at("id"), Line{e.value("text", ""), e.value("answer", "")}});
    out.push_back(std::move(x));
  }
  return out;
}

Contents contents_of(const std::vector<Session>& list) {
  Contents c;
  for (const auto& s : list) c[s.id] = Held{s.title, s.status, s.line_map()};
  return c;
}

// The page's saving: what changed since the store's last acknowledgement goes out as one
// change batch; after a refusal the changes wait for the next save; after another program
// replaced the file, the page takes the list from the new file, keeps its session in progress
// and saves that whole.
class Page {
 public:
  std::vector<Session> list;

  Session* find(const std::string& id) {
    for (auto& s : list)
      if (s.id == id) return &s;
    return nullptr;
  }
  Session* live() {
    for (auto& s : list)
      if (s.status == "live") return &s;
    return nullptr;
  }

  std::optional<Json> delta() const {
    Json sessions = Json::array(), deleted = Json::array();
    std::set<std::string> ids;
    for (const auto& s : list) {
      ids.insert(s.id);
      auto it = acked_.find(s.id);
      const Acked* old = it == acked_.end() ? nullptr : &it->second;
      Json ups = Json::array(), removes = Json::array();
      std::set<std::string> seen;
      for (const auto& [id, l] : s.lines) {
        seen.insert(id);
        if (!old || !old->lines.count(id) || old->lines.at(id) != std::optional<Line>(l)) ups.push_back(line_json(id, l));
      }
      if (old)
        for (const auto& [id, l] : old->lines)
          if (!seen.count(id)) removes.push_back(id);
      if (!old || old->meta != meta_json(s).dump() || !ups.empty() || !removes.empty())
        sessions.push_back({{"meta", meta_json(s)}, {"entriesUpsert", ups}, {"entriesRemove", removes}, {"hasTimeline", true}});
    }
    for (const auto& [id, a] : acked_)
      if (!ids.count(id)) deleted.push_back(id);
    if (sessions.empty() && deleted.empty()) return std::nullopt;
    return Json{{"sessions", sessions}, {"deleteSessions", deleted}};
  }

  void acknowledged() {
    acked_.clear();
    for (const auto& s : list) acked_[s.id] = acked_of(s);
  }

  // A start: the list as stored, a session still "live" ended (the run that had it is over).
  void load(std::vector<Session> loaded) {
    list = std::move(loaded);
    acknowledged();
    for (auto& s : list)
      if (s.status == "live") s.status = "ended";
  }

  // Velquin recovered the file itself ("saveWhole"): the session in progress (and one in
  // progress at that save) goes out whole at the next save.
  void send_live_whole(const Json& sent) {
    std::set<std::string> was_live;
    for (const auto& d : sent["sessions"])
      if (d["meta"]["status"] == "live") was_live.insert(d["meta"]["id"].get<std::string>());
    for (const auto& s : list) {
      auto it = acked_.find(s.id);
      if (it == acked_.end() || (s.status != "live" && !was_live.count(s.id) && !it->second.live)) continue;
      for (auto& [id, l] : it->second.lines) l.reset();
      it->second.meta.clear();
    }
  }

  // The file another program put in place: its list, but the page's session in progress (and
  // one in progress at the last save) whole, over whatever the file holds of it.
  void take_up_replacement(std::vector<Session> loaded) {
    std::vector<Session> keep;
    for (const auto& s : list) {
      auto it = acked_.find(s.id);
      if (s.status == "live" || (it != acked_.end() && it->second.live)) keep.push_back(s);
    }
    list = std::move(loaded);
    acknowledged();
    for (auto& k : keep) {
      if (auto* s = find(k.id)) {
        // Every line the file holds of it counts as different: all of the page's go out again.
        for (auto& [id, l] : acked_[k.id].lines) l.reset();
        acked_[k.id].meta.clear();
        *s = k;
      } else {
        acked_.erase(k.id);
        list.insert(list.begin(), k);
      }
    }
  }

 private:
  struct Acked {
    std::string meta;
    bool live = false;
    std::map<std::string, std::optional<Line>> lines;  // none: sent again whatever it holds
  };
  static Acked acked_of(const Session& s) {
    Acked a{meta_json(s).dump(), s.status == "live", {}};
    for (const auto& [id, l] : s.lines) a.lines[id] = l;
    return a;
  }
  std::map<std::string, Acked> acked_;
};

// What the store must hold: the page's acknowledged changes, another program's writes, and the
// file another program renamed in.
void apply_to(Contents& c, const Json& delta) {
  for (const auto& d : delta["sessions"]) {
    Held& h = c[d["meta"]["id"]];
    h.title = d["meta"]["title"];
    h.status = d["meta"]["status"];
    for (const auto& e : d["entriesUpsert"]) h.lines[e["id"]] = Line{e.value("text", ""), e.value("answer", "")};
    for (const auto& id : d["entriesRemove"]) h.lines.erase(id.get<std::string>());
  }
  for (const auto& id : delta["deleteSessions"]) c.erase(id.get<std::string>());
}

// A file's contents read behind the store's back (the store closed).
std::optional<Contents> contents_in(const fs::path& file) {
  auto c = db::Connection::open_read_only(file);
  if (!c) return std::nullopt;
  Contents out;
  auto s = c->prepare("SELECT id, title, status FROM sessions");
  auto e = c->prepare("SELECT session_id, id, text, answer FROM entries");
  if (!s || !e) return std::nullopt;
  while (*s->step()) out[*s->get_text(0)] = Held{*s->get_text(1), *s->get_text(2), {}};
  while (*e->step())
    out[*e->get_text(0)].lines[*e->get_text(1)] = Line{e->get_opt_text(2)->value_or(""), e->get_opt_text(3)->value_or("")};
  return out;
}

struct PageOfTree {
  std::string tree, path, type;
  int64_t number;
};

// What a read of each row alone by its rowid still gives of a damaged file (on a copy).
struct Readable {
  std::set<std::string> sessions;
  std::set<std::pair<std::string, std::string>> entries;
};
Readable read_one_by_one(const fs::path& damaged, const fs::path& scratch, int64_t max_session, int64_t max_entry) {
  fs::remove(scratch);
  fs::copy_file(damaged, scratch);
  Readable r;
  {
    auto c = db::Connection::open(scratch);
    if (!c) return r;
    // A file cut short may have lost its schema: nothing can be read by rowid then.
    auto s = c->prepare("SELECT * FROM sessions NOT INDEXED WHERE rowid = ?1");
    auto e = c->prepare("SELECT * FROM entries NOT INDEXED WHERE rowid = ?1");
    if (!s || !e) {
      c->close();
      fs::remove(scratch);
      return r;
    }
    for (int64_t rowid = 1; rowid <= max_session; rowid++) {
      if (!s->bind_all({rowid})) continue;
      auto row = s->step();
      if (row && *row) r.sessions.insert(*s->get_text(s->column_index("id")));
      s->reset();
    }
    for (int64_t rowid = 1; rowid <= max_entry; rowid++) {
      if (!e->bind_all({rowid})) continue;
      auto row = e->step();
      if (row && *row) r.entries.insert({*e->get_text(0), *e->get_text(1)});
      e->reset();
    }
  }
  fs::remove(scratch);
  return r;
}

// Counts how long each step waits (time in which the process does not work: a blocked open, a
// lock awaited); one that waits longer than the bound is reported, and a wait in opening a FIFO
// at the database's name is broken by opening it for writing (else the test would hang). Time
// spent working (a salvage, with every core busy) is not waiting.
class Watchdog {
 public:
  Watchdog(fs::path fifo, std::chrono::milliseconds bound) : fifo_(std::move(fifo)), bound_(bound), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void begin() {
    std::lock_guard l(m_);
    in_step_ = true;
    fired_ = false;
    waited_ = std::chrono::nanoseconds(0);
    cv_.notify_all();
  }
  // The step has waited longer than the bound so far.
  bool fired() {
    std::lock_guard l(m_);
    return fired_;
  }
  // True when the step waited longer than the bound.
  bool end() {
    std::lock_guard l(m_);
    in_step_ = false;
    cv_.notify_all();
    return fired_;
  }

 private:
  static std::chrono::nanoseconds cpu_now() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }
  void run() {
    constexpr auto kTick = std::chrono::milliseconds(50);
    std::unique_lock l(m_);
    while (!quit_) {
      if (!in_step_) {
        cv_.wait(l);
        continue;
      }
      const auto wall = std::chrono::steady_clock::now();
      const auto cpu = cpu_now();
      cv_.wait_for(l, kTick);
      if (!in_step_ || quit_) continue;
      // A tick in which the process hardly ran counts as waited.
      if (cpu_now() - cpu < std::chrono::milliseconds(2)) waited_ += std::chrono::steady_clock::now() - wall;
      if (waited_ <= bound_) continue;
      fired_ = true;
      // A reader waiting for a writer to come: one comes, and goes.
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  fs::path fifo_;
  std::chrono::milliseconds bound_;
  std::mutex m_;
  std::condition_variable cv_;
  std::chrono::nanoseconds waited_{0};
  bool in_step_ = false, fired_ = false, quit_ = false;
  std::thread thread_;
};

class Walk {
 public:
  Walk(uint64_t seed, const fs::path& root) : seed_(seed), rng_(seed), root_(root), data_(root / "data") {
    fs::create_directories(data_);
    std::ofstream(data_ / ".cvl-data-test-root").flush();
    ::setenv("CVL_DATA_DIR", data_.c_str(), 1);
    hub_ = std::make_unique<StoreHub>();
  }
  ~Walk() {
    if (hub_) close_store(*hub_);
    ::unsetenv("CVL_DATA_DIR");
    if (temporary_broken_) break_temporary_folder(false);
  }

  // Runs `steps` steps; false once an invariant failed (reported with the steps before it).
  bool run(int steps) {
    if (!start()) return false;
    for (step_ = 1; step_ <= steps && ok_; step_++) {
      watchdog_.begin();
      one_step();
      if (watchdog_.end() && ok_) fail("the step waited more than 20 s");
    }
    watchdog_.begin();
    if (ok_) restart();
    if (watchdog_.end() && ok_) fail("the last restart waited more than 20 s");
    return ok_;
  }

 private:
  enum class Unseen { none, replaced, gone, spoiled, header, cut };
  enum class Obstacle { none, folder, fifo, link };

  fs::path db() const { return data_ / "velquin.db"; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  void note(const std::string& what) {
    log_.push_back("step " + std::to_string(step_) + ": " + what);
    if (log_.size() > 40) log_.pop_front();
  }
  bool fail(const std::string& what) {
    std::string steps;
    for (const auto& l : log_) steps += "  " + l + "\n";
    ADD_FAILURE() << "seed " << seed_ << ", step " << step_ << ": " << what << "\nthe last steps:\n"
                  << steps << "(run it alone with VQ_STORE_FAULTS_SEED=" << seed_ << ")";
    ok_ = false;
    return false;
  }

  // ---- the page ----

  void one_step() {
    const int r = pick(110);
    if (r < 30) add_lines();
    else if (r < 52) save();
    else if (r < 56) edit();
    else if (r < 59) start_or_end_live();
    else if (r < 61) remove_session();
    else if (r < 62) clear_lines();
    else if (r < 68) read();
    else if (r < 71) heartbeat();
    else if (r < 74) another_program_writes();
    else if (r < 77) tool_copies();
    else if (r < 80) tool_renames();
    else if (r < 85) file_goes();
    else if (r < 88) spoil();
    else if (r < 91) restart();
    else if (r < 93) damage();
    else if (r < 94) copy_in_place();
    else if (r < 95) cut();
    else if (r < 96) overwrite_header();
    else if (r < 98) obstacle_ == Obstacle::none ? put_obstacle() : remove_obstacle();
    else if (r < 100) save();
    else if (r < 103) overwrite_header();
    else if (r < 105) plant_journal();
    else if (r < 108) copy_during_save();
    else break_temporary_folder(!temporary_broken_);
  }

  void add_lines() {
    Session* s = page_.live();
    if (!s) return start_or_end_live();
    const int n = 1 + pick(3);
    for (int i = 0; i < n; i++) {
      Line l{"line " + std::to_string(++lines_made_), ""};
      // Some answers long enough for pages of their own.
      if (chance(0.12)) l.answer = std::string(3000 + pick(9000), char('a' + pick(26)));
      s->lines.push_back({"system:" + std::to_string(lines_made_), l});
    }
    note("the session in progress has " + std::to_string(s->lines.size()) + " lines");
  }

  void start_or_end_live() {
    if (Session* s = page_.live()) {
      s->status = "ended";
      note("the session in progress ends");
      return;
    }
    Session s{"page-" + std::to_string(++sessions_made_), "Call " + std::to_string(sessions_made_), "live",
              int64_t(sessions_made_), {}};
    page_.list.insert(page_.list.begin(), s);
    note("a session starts: " + s.id);
  }

  void edit() {
    if (page_.list.empty()) return;
    Session& s = page_.list[pick(int(page_.list.size()))];
    s.title = "Renamed " + std::to_string(step_);
    note("renames " + s.id);
  }

  void remove_session() {
    std::vector<size_t> idle;
    for (size_t i = 0; i < page_.list.size(); i++)
      if (page_.list[i].status != "live") idle.push_back(i);
    if (idle.empty()) return;
    const size_t i = idle[pick(int(idle.size()))];
    note("deletes " + page_.list[i].id);
    page_.list.erase(page_.list.begin() + long(i));
  }

  void clear_lines() {
    if (page_.list.empty()) return;
    Session& s = page_.list[pick(int(page_.list.size()))];
    if (s.status == "live") return;
    s.lines.clear();
    note("clears the lines of " + s.id);
  }

  // A journal planted beside the file is aside (kept, not played back) once the store looked at
  // the file; the user is told of it with the next save or status.
  void check_journal_aside() {
    if (!journal_due_) return;
    journal_due_ = false;
    std::error_code ec;
    if (fs::exists(db().string() + "-journal", ec)) return (void)fail("the stray journal is still beside the file");
    bool kept = false;
    for (const auto& e : fs::directory_iterator(data_)) {
      const std::string n = e.path().filename().string();
      kept |= n.rfind("velquin.db.corrupt-", 0) == 0 && n.size() > 14 && n.compare(n.size() - 14, 14, "-stray-journal") == 0;
    }
    if (!kept) return (void)fail("the stray journal was not kept");
    journal_notice_due_ = true;
  }

  // The store has followed its file: what the test did to it is seen now.
  void followed() {
    check_journal_aside();
    if (unseen_ == Unseen::replaced) refusal_due_ = true;
    if (unseen_ == Unseen::gone || unseen_ == Unseen::spoiled || unseen_ == Unseen::header) notice_due_ = true;
    const bool was_cut = unseen_ == Unseen::cut;
    unseen_ = Unseen::none;
    if (was_cut) {
      // Recovered at once: what the file still gave (and the backup) is what the store holds
      // now. The file is Velquin's own: the page's next save is taken, and asks for its session
      // in progress whole.
      recovery_told_due_ = save_whole_due_ = true;
      auto text = store_list_body(*hub_);
      if (!text) return (void)fail("the list after the file was cut failed: " + text.error());
      const Contents back = contents_of(sessions_of(Json::parse(*text)));
      if (auto missing = missing_from(back)) return (void)fail(*missing);
      expected_ = back;
      copy_.reset();
    }
  }

  void save() {
    auto delta = page_.delta();
    if (!delta) return;
    note("the page saves " + std::to_string((*delta)["sessions"].size()) + " sessions, deletes " +
         std::to_string((*delta)["deleteSessions"].size()));
    auto reply = store_apply_body(*hub_, *delta);
    just_saved_ = reply ? &*delta : nullptr;
    followed();
    just_saved_ = nullptr;
    if (obstacle_ != Obstacle::none) {
      // The store keeps its database open; the change waits in the page.
      if (reply) return (void)fail("a save was acknowledged while something that is no file stood at the name");
      if (reply.error().find(" was replaced by something that is not a file") == std::string::npos)
        return (void)fail("the refusal reads: " + reply.error());
      return;
    }
    if (refusal_due_) {
      refusal_due_ = false;
      if (reply) return (void)fail("a save after another program replaced the file was acknowledged, not refused");
      if (reply.error() != replaced_text(db())) return (void)fail("the refusal reads: " + reply.error());
      // The page takes up the new file: its list, and the session in progress saved whole.
      auto listed = list();
      if (!listed) return;
      if (contents_of(*listed) != expected_)
        return (void)fail("after the replacement the store lists " + describe(contents_of(*listed)) +
                          "\nthe file put in place holds " + describe(expected_));
      page_.take_up_replacement(std::move(*listed));
      note("the page takes up the file put in place");
      return save();
    }
    if (!reply) return (void)fail("a save was refused: " + reply.error());
    const bool told = reply->is_object() && reply->contains("notice");
    if (told != (notice_due_ || recovery_told_due_ || journal_notice_due_))
      return (void)fail(told ? "a notice came without cause: " + reply->dump() : "the file was put back or recovered, and nobody was told");
    if (journal_notice_due_ && reply->value("notice", "").find("-stray-journal") == std::string::npos)
      return (void)fail("the stray journal was not named: " + reply->dump());
    journal_notice_due_ = false;
    const bool whole = reply->is_object() && reply->value("saveWhole", false);
    if (whole != save_whole_due_)
      return (void)fail(whole ? "the page was asked to save whole without cause: " + reply->dump()
                              : "Velquin recovered the file, and the page was not asked to save its session in progress whole");
    notice_due_ = recovery_told_due_ = save_whole_due_ = false;
    apply_to(expected_, *delta);
    page_.acknowledged();
    // Asked for its session in progress whole: that is the next save's.
    if (whole) return page_.send_live_whole(*delta);
    if (Session* s = page_.live(); s && expected_[s->id].lines != s->line_map())
      return (void)fail("the session in progress is not whole in the store");
  }

  // ---- reads ----

  std::optional<std::vector<Session>> list() {
    auto text = store_list_body(*hub_);
    followed();
    if (!text) {
      fail("the list failed: " + text.error());
      return std::nullopt;
    }
    return sessions_of(Json::parse(*text));
  }

  void read() {
    const int r = pick(3);
    if (r == 0) {
      note("reads the list");
      auto listed = list();
      if (listed && contents_of(*listed) != expected_)
        fail("the store lists " + describe(contents_of(*listed)) + "\nit was told to hold " + describe(expected_));
    } else if (r == 1) {
      note("reads the status");
      const auto status = store_status_body(*hub_);
      followed();
      const bool told = status["notice"].is_string();
      if (told != (notice_due_ || recovery_told_due_ || journal_notice_due_))
        fail(told ? "a notice came without cause: " + status.dump() : "a put back or recovered file was not told");
      notice_due_ = recovery_told_due_ = journal_notice_due_ = false;
      if (status["sessions"] != int64_t(expected_.size())) fail("the status counts " + status["sessions"].dump());
    } else {
      note("reads the data inventory");
      (void)data_inventory_body(*hub_);
      followed();
    }
  }

  void heartbeat() {
    Session* s = page_.live();
    if (!s) return;
    note("the live session's heartbeat");
    note_session_alive(*hub_, s->id, 1'800'000'000'000 + step_);
    followed();
  }

  // ---- other programs ----

  void another_program_writes() {
    if (unseen_ != Unseen::none || obstacle_ != Obstacle::none || journal_due_) return;
    const std::string id = "other-" + std::to_string(++others_);
    auto c = db::Connection::open(db());
    if (!c) return (void)fail("another program cannot open the file: " + c.error().message);
    sqlite3_busy_timeout(c->handle(), 5000);
    auto r = c->exec(
        "INSERT INTO sessions (id, ord, kind, title, description, status, created_at, language, model, auto_generate, "
        "save_transcript, answer_prefs, instructions, has_timeline, extra, updated_at) VALUES ('" + id +
        "', 0, 'regular', 'Written elsewhere', '', 'ended', 1, '', '', 0, 1, 'null', '', 1, '{}', 1);"
        "INSERT INTO entries (session_id, id, seq, at, kind, text, extra) VALUES ('" + id + "', 'x', 1, 1, 'you', 'hi', '{}');");
    if (!r) return (void)fail("another program's write failed: " + r.error().message);
    expected_[id] = Held{"Written elsewhere", "ended", {{"x", Line{"hi", ""}}}};
    note("another program writes " + id);
  }

  void tool_copies() {
    if (unseen_ != Unseen::none || obstacle_ != Obstacle::none || journal_due_) return;
    fs::remove(root_ / "copy.db");
    auto c = db::Connection::open(db());
    if (!c || !c->exec("VACUUM INTO '" + (root_ / "copy.db").string() + "'"))
      return (void)fail("the restore tool's copy failed");
    copy_ = expected_;
    note("a restore tool copies the file");
  }

  void tool_renames() {
    if (unseen_ != Unseen::none || obstacle_ != Obstacle::none || !copy_) return;
    fs::rename(root_ / "copy.db", db());
    expected_ = *copy_;
    copy_.reset();
    unseen_ = Unseen::replaced;
    note("the restore tool renames its copy over the file");
  }

  void file_goes() {
    if (unseen_ != Unseen::none || obstacle_ != Obstacle::none) return;
    if (chance(0.5)) {
      fs::remove(db());
      note("another program deletes the file");
    } else {
      fs::rename(db(), root_ / ("moved-" + std::to_string(step_) + ".db"));
      note("another program moves the file away");
    }
    unseen_ = Unseen::gone;
  }

  void spoil() {
    if (unseen_ != Unseen::none || obstacle_ != Obstacle::none) return;
    const fs::path other = root_ / "placeholder";
    std::ofstream(other, std::ios::binary) << (chance(0.5) ? "" : "a sync tool's placeholder");
    fs::rename(other, db());
    unseen_ = Unseen::spoiled;
    note("a file that is no database is put in its place");
  }

  // ---- the file changed in place ----

  // Writes into the file from a process of its own, as another program does (closing a
  // descriptor of the file here would drop the locks this process's engine holds on it).
  bool write_as_another_program(const std::string& bytes, off_t at, bool truncate) {
    const std::string path = db().string();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_WRONLY | (truncate ? O_TRUNC : 0) | O_CLOEXEC);
      ::_exit(fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), at) == ssize_t(bytes.size()) ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A restore by copying over the file ("cp older.db velquin.db" keeps its inode).
  void copy_in_place() {
    if (unseen_ != Unseen::none || obstacle_ != Obstacle::none || !copy_) return;
    std::ifstream in(root_ / "copy.db", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!write_as_another_program(bytes, 0, true)) return (void)fail("the copy over the file failed");
    expected_ = *copy_;
    unseen_ = Unseen::replaced;
    note("a restore tool copies its copy over the file in place");
  }

  void cut() {
    if (unseen_ != Unseen::none || obstacle_ != Obstacle::none) return;
    const auto size = fs::file_size(db());
    const auto to = chance(0.5) ? 0 : uintmax_t(pick(int(size)));
    int64_t max_session = 0, max_entry = 0;
    {
      auto c = db::Connection::open_read_only(db());
      if (c) {
        max_session = db::query_int(*c, "SELECT COALESCE(MAX(rowid), 0) FROM sessions").value_or(0);
        max_entry = db::query_int(*c, "SELECT COALESCE(MAX(rowid), 0) FROM entries").value_or(0);
      }
    }
    fs::resize_file(db(), to);
    // What can still be read of it, for the check once the store has found it so.
    readable_after_cut_ = read_one_by_one(db(), root_ / "scratch.db", max_session, max_entry);
    unseen_ = Unseen::cut;
    note("another program cuts the file to " + std::to_string(to) + " of " + std::to_string(size) + " bytes");
  }

  // Bytes over the first page: the header (its first byte spoiled, or only bytes 16-99, where the
  // schema number is), the whole page, or the change counter alone (nothing to tell).
  void overwrite_header() {
    if (unseen_ != Unseen::none || obstacle_ != Obstacle::none) return;
    static const char* const kWhat[] = {"the file's header", "header bytes 16-99", "the whole first page",
                                        "the change counter alone"};
    const int kind = pick(4);
    const bool zeros = kind != 3 && chance(0.5);
    std::string bytes(kind == 2 ? 4096 : kind == 1 ? 84 : kind == 3 ? 4 : 100, '\0');
    for (auto& b : bytes) b = zeros ? 0 : char(pick(256));
    if (kind == 0) bytes[0] = 'x';
    const off_t at = kind == 1 ? 16 : kind == 3 ? 24 : 0;
    if (!write_as_another_program(bytes, at, false)) return (void)fail("overwriting the header failed");
    if (kind != 3) unseen_ = Unseen::header;
    note(std::string("another program overwrites ") + kWhat[kind] + (zeros ? " with zeros" : "") + " in place");
  }

  // Another SQLite program, killed in the middle of a change of an older copy of the file, left
  // its journal: played back over the file, it would put the copy's pages into it.
  void plant_journal() {
    if (unseen_ != Unseen::none || obstacle_ != Obstacle::none || !copy_ || !fs::exists(root_ / "copy.db")) return;
    const fs::path other = root_ / "journaled.db";
    fs::remove(other.string() + "-journal");
    fs::copy_file(root_ / "copy.db", other, fs::copy_options::overwrite_existing);
    const std::string path = other.string();
    const pid_t pid = ::fork();
    if (pid < 0) return (void)fail("fork failed");
    if (pid == 0) {
      sqlite3* c = nullptr;
      if (sqlite3_open(path.c_str(), &c) != SQLITE_OK) ::_exit(1);
      sqlite3_exec(c,
                   "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; PRAGMA cache_size=1; BEGIN; "
                   "DELETE FROM entries; UPDATE sessions SET title = 'journaled';",
                   nullptr, nullptr, nullptr);
      ::_exit(0);  // killed before its commit: the journal stays, hot
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    if (fs::file_size(other.string() + "-journal", ec) == 0 || ec) return (void)fail("no journal was left to plant");
    fs::rename(other.string() + "-journal", db().string() + "-journal");
    journal_due_ = true;
    note("another program's journal of an older copy is left beside the file");
  }

  // A restore by copying over the file in place at a moment during a save: seen by that save
  // (refused) or by the next command, never left unseen to mix with the store's log.
  void copy_during_save() {
    if (unseen_ != Unseen::none || obstacle_ != Obstacle::none || refusal_due_ || save_whole_due_ || !copy_ ||
        !fs::exists(root_ / "copy.db"))
      return;
    auto delta = page_.delta();
    if (!delta) return;
    std::ifstream in(root_ / "copy.db", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int delay_us = pick(6000);
    note("the page saves while a restore tool copies its copy over the file in place (after " +
         std::to_string(delay_us) + " us)");
    bool copied = false;
    std::thread tool([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      copied = write_as_another_program(bytes, 0, true);
    });
    auto reply = store_apply_body(*hub_, *delta);
    tool.join();
    if (!copied) return (void)fail("the copy over the file failed");
    if (reply) {
      // Taken: the copy was not seen during the save. The next command finds the copy in the
      // file, or (the copy landed while Velquin emptied its log into the file, all of it before
      // the log's pages) the file as Velquin saved it, whole; never a file of both.
      check_journal_aside();
      page_.acknowledged();
      notice_due_ = recovery_told_due_ = save_whole_due_ = journal_notice_due_ = false;
      Contents saved = expected_;
      apply_to(saved, *delta);
      if (reply->is_object() && reply->value("saveWhole", false)) {
        // The copy met the log in the file, and the save found it so: recovered, the change made
        // in the file recovered, the session in progress asked for whole.
        const std::string told = reply->value("notice", "");
        if (told.find("damaged") == std::string::npos && told.find("wrote over") == std::string::npos)
          return (void)fail("a recovery during a copy was not told: " + reply->dump());
        auto text = store_list_body(*hub_);
        if (!text) return (void)fail("the list after a recovery failed: " + text.error());
        expected_ = contents_of(sessions_of(Json::parse(*text)));
        page_.send_live_whole(*delta);
        note("the save found the copy and its log met in the file: recovered");
        return;
      }
      auto text = store_list_body(*hub_);
      if (!text) return (void)fail("the list after a copy during a save failed: " + text.error());
      const Contents listed = contents_of(sessions_of(Json::parse(*text)));
      if (listed == *copy_) {
        expected_ = *copy_;
        refusal_due_ = true;
        note("reads the list: the copy is in place");
        return;
      }
      const auto on_disk = contents_in(db());
      if (listed == saved && on_disk && *on_disk == saved) {
        expected_ = saved;
        note("reads the list: the file holds what Velquin saved");
        return;
      }
      if (mixed_and_recovered()) {
        // Velquin's own recovery: the page's next save is taken, and asked for its session in
        // progress whole.
        expected_ = listed;
        save_whole_due_ = true;
        note("reads the list: the copy and Velquin's log met in the file, which was recovered");
        return;
      }
      return (void)fail("after a copy over the file during a save the store lists " + describe(listed) + "\nthe copy holds " +
                        describe(*copy_) + "\nVelquin saved " + describe(saved) + "\nthe file holds " +
                        (on_disk ? describe(*on_disk) : std::string("nothing readable")));
    }
    expected_ = *copy_;
    unseen_ = Unseen::replaced;
    followed();
    if (reply.error() != replaced_text(db())) return (void)fail("the refusal reads: " + reply.error());
    refusal_due_ = false;
    auto listed = list();
    if (!listed) return;
    if (contents_of(*listed) != expected_ && mixed_and_recovered()) {
      expected_ = contents_of(*listed);
      save_whole_due_ = true;
    }
    if (contents_of(*listed) != expected_)
      return (void)fail("after the copy during the save the store lists " + describe(contents_of(*listed)) +
                        "\nthe copy holds " + describe(expected_));
    page_.take_up_replacement(std::move(*listed));
    note("the page takes up the file put in place");
    save();
  }

  // The copy landed while Velquin emptied its log into the file, and the two met there: the
  // store found the file so and recovered it (told as damage), the page then saving its session
  // in progress whole.
  bool mixed_and_recovered() {
    const auto status = store_status_body(*hub_);
    const bool told = status["notice"].is_string() && status["notice"].get<std::string>().find("damaged") != std::string::npos;
    if (told) notice_due_ = recovery_told_due_ = journal_notice_due_ = false;
    return told;
  }

  // The temporary folder cannot be used (gone, full, read-only): reading back damaged files and
  // merging kept copies go on without it.
  void break_temporary_folder(bool broken) {
    temporary_broken_ = broken;
    if (broken) ::setenv("TMPDIR", (root_ / "no-temporary-folder").c_str(), 1);
    else if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    note(broken ? "the temporary folder cannot be used" : "the temporary folder works again");
  }

  // Every row a read by its rowid gave of the file cut short, in what the store lists.
  std::optional<std::string> missing_from(const Contents& back) {
    if (!readable_after_cut_) return std::nullopt;
    const Readable r = *readable_after_cut_;
    readable_after_cut_.reset();
    // What the save that found the file cut (taken in the file recovered) deleted is gone.
    std::set<std::string> deleted;
    std::set<std::pair<std::string, std::string>> removed;
    if (just_saved_) {
      for (const auto& id : (*just_saved_)["deleteSessions"]) deleted.insert(id.get<std::string>());
      for (const auto& d : (*just_saved_)["sessions"])
        for (const auto& id : d["entriesRemove"]) removed.insert({d["meta"]["id"].get<std::string>(), id.get<std::string>()});
    }
    for (const auto& id : r.sessions)
      if (!back.count(id) && !deleted.count(id)) return "session " + id + " can be read from the file cut short, and did not come back";
    for (const auto& [sid, id] : r.entries)
      if ((!back.count(sid) || !back.at(sid).lines.count(id)) && !deleted.count(sid) && !removed.count({sid, id}))
        return "entry " + id + " of " + sid + " can be read from the file cut short, and did not come back";
    return std::nullopt;
  }

  // ---- something that is no file at the name ----

  void put_obstacle() {
    if (unseen_ != Unseen::none) return;
    const fs::path older = root_ / ("older-" + std::to_string(step_) + ".db");
    fs::rename(db(), older);
    const int kind = pick(3);
    if (kind == 0) {
      fs::create_directory(db());
      obstacle_ = Obstacle::folder;
    } else if (kind == 1) {
      if (::mkfifo(db().c_str(), 0600) != 0) return (void)fail("mkfifo failed");
      obstacle_ = Obstacle::fifo;
    } else {
      fs::create_symlink(copy_ && fs::exists(root_ / "copy.db") ? root_ / "copy.db" : older, db());
      obstacle_ = Obstacle::link;
    }
    static const char* const kNames[] = {"", "a folder", "a FIFO", "a link to an older copy"};
    note(std::string("the file goes and ") + kNames[int(obstacle_)] + " is put at its name");
  }

  // The user removes what is at the name: the store puts its database back there.
  void remove_obstacle() {
    std::error_code ec;
    fs::remove(db(), ec);
    obstacle_ = Obstacle::none;
    unseen_ = Unseen::gone;
    note("the user removes what is at the name");
  }

  // ---- runs ----

  bool start() {
    hub_ = std::make_unique<StoreHub>();
    const auto status = store_status_body(*hub_);
    if (status["ready"] != true) return fail("the store did not open: " + status.dump());
    auto listed = list();
    if (!listed) return false;
    page_.load(std::move(*listed));
    return true;
  }

  // The end of a run: the store closes (putting a file that went back first) and the file then
  // holds everything acknowledged.
  bool stop() {
    close_store(*hub_);
    hub_.reset();
    check_journal_aside();
    if (!ok_) return false;
    if (unseen_ == Unseen::cut) return restart_after_cut();
    unseen_ = Unseen::none;
    refusal_due_ = notice_due_ = recovery_told_due_ = save_whole_due_ = journal_notice_due_ = false;
    if (obstacle_ != Obstacle::none) return stop_with_obstacle();
    const auto held = contents_in(db());
    if (!held) return fail("after the exit there is no database to read");
    if (*held != expected_) return fail("after the exit the file holds " + describe(*held) + "\nit was told to hold " + describe(expected_));
    return true;
  }

  // Quit with something that is no file at the name: the open sessions are kept beside it; a
  // start with it still there refuses at once and names the copy; once the user has removed it,
  // the start puts the copy back and says so.
  bool stop_with_obstacle() {
    note("Velquin starts with it still there");
    hub_ = std::make_unique<StoreHub>();
    const auto status = store_status_body(*hub_);
    if (watchdog_.fired()) return fail("a start with something that is no file at the name waited more than 20 s");
    hub_.reset();
    std::optional<fs::path> kept;
    for (const auto& e : fs::directory_iterator(data_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("velquin.db.kept-", 0) == 0 && n.find_first_not_of("0123456789", 16) == std::string::npos) kept = e.path();
    }
    if (!kept) return fail("Velquin quit with something that is no file at the name, and kept no copy of the sessions");
    const auto held = contents_in(*kept);
    if (!held || *held != expected_)
      return fail("the copy kept at the exit holds " + (held ? describe(*held) : std::string("no database")) +
                  "\nit was told to hold " + describe(expected_));
    if (status["ready"] != false || !status["error"].is_string() ||
        status["error"].get<std::string>().find(kept->string()) == std::string::npos)
      return fail("a start with something that is no file at the name says: " + status.dump());
    std::error_code ec;
    fs::remove(db(), ec);
    obstacle_ = Obstacle::none;
    if (copy_ && fs::exists(root_ / "copy.db") && chance(0.5)) {
      // Another sessions file at the name by then: the kept copy's sessions are merged into it
      // (those it lacks, or holds older), and the copy goes once they are confirmed there.
      fs::rename(root_ / "copy.db", db());
      Contents merged = *copy_;
      for (const auto& [id, h] : expected_) merged[id] = h;
      copy_.reset();
      note("the user puts a restore tool's copy at the name; Velquin starts again");
      hub_ = std::make_unique<StoreHub>();
      const auto back = store_status_body(*hub_);
      if (back["ready"] != true || !back["notice"].is_string() ||
          back["notice"].get<std::string>().find("and the kept copy was then deleted") == std::string::npos)
        return fail("the start with another file at the name says: " + back.dump());
      close_store(*hub_);
      hub_.reset();
      if (fs::exists(*kept)) return fail("the kept copy is still there after its sessions were merged");
      const auto put = contents_in(db());
      if (!put || *put != merged)
        return fail("after the merge the file holds " + (put ? describe(*put) : std::string("nothing")) +
                    "\nit was told to hold " + describe(merged));
      expected_ = merged;
      return true;
    }
    note("the user removes it; Velquin starts again");
    hub_ = std::make_unique<StoreHub>();
    const auto back = store_status_body(*hub_);
    if (back["ready"] != true || !back["notice"].is_string() ||
        back["notice"].get<std::string>().find("It has put them back now") == std::string::npos)
      return fail("the start after it was removed says: " + back.dump());
    close_store(*hub_);
    hub_.reset();
    const auto put = contents_in(db());
    if (!put || *put != expected_) return fail("the copy put back holds " + (put ? describe(*put) : std::string("nothing")));
    return true;
  }

  // The store had not yet found the file cut short: the start recovers it.
  bool restart_after_cut() {
    unseen_ = Unseen::none;
    refusal_due_ = notice_due_ = recovery_told_due_ = save_whole_due_ = journal_notice_due_ = false;
    hub_ = std::make_unique<StoreHub>();
    const auto status = store_status_body(*hub_);
    if (status["ready"] != true) return fail("the store did not open after the file was cut: " + status.dump());
    auto listed = list();
    if (!listed) return false;
    if (auto missing = missing_from(contents_of(*listed))) return fail(*missing);
    expected_ = contents_of(*listed);
    copy_.reset();
    close_store(*hub_);
    hub_.reset();
    return true;
  }

  void restart() {
    note("Velquin quits and starts again");
    if (!stop()) return;
    if (!start()) return;
    if (contents_of(page_.list) != contents_of_started()) fail("the page did not load what the store holds");
  }
  Contents contents_of_started() {
    Contents c = expected_;
    for (auto& [id, h] : c)
      if (h.status == "live") h.status = "ended";
    return c;
  }

  void damage() {
    if (damages_ >= 12 || obstacle_ != Obstacle::none || unseen_ == Unseen::cut) return restart();
    damages_++;
    note("Velquin quits");
    if (!stop()) return;
    std::vector<PageOfTree> pages;
    int64_t max_session = 0, max_entry = 0;
    {
      auto c = db::Connection::open_read_only(db());
      auto st = c->prepare("SELECT name, path, pagetype, pageno FROM dbstat ORDER BY name, path");
      while (*st->step()) pages.push_back({*st->get_text(0), *st->get_text(1), *st->get_text(2), *st->get_int(3)});
      max_session = db::query_int(*c, "SELECT COALESCE(MAX(rowid), 0) FROM sessions").value_or(0);
      max_entry = db::query_int(*c, "SELECT COALESCE(MAX(rowid), 0) FROM entries").value_or(0);
    }
    static const char* const kTrees[] = {"sessions", "entries", "entries", "sessions_by_ord", "entries_by_session"};
    const std::string tree = kTrees[pick(5)];
    std::vector<const PageOfTree*> of_tree;
    for (const auto& p : pages)
      if (p.tree == tree) of_tree.push_back(&p);
    if (of_tree.empty()) return (void)start();
    auto of_kind = [&](auto keep) {
      std::vector<const PageOfTree*> out;
      for (const auto* p : of_tree)
        if (keep(*p)) out.push_back(p);
      return out;
    };
    const auto leaves = of_kind([](const PageOfTree& p) { return p.type == "leaf"; });
    const auto inner = of_kind([](const PageOfTree& p) { return p.type == "internal"; });
    const auto chains = of_kind([](const PageOfTree& p) {
      return p.type == "overflow" && p.path.size() > 7 && p.path.substr(p.path.size() - 7) == "+000000";
    });
    std::vector<const PageOfTree*> choice;
    std::string which;
    switch (pick(6)) {
      case 0: which = "the first leaf"; if (!leaves.empty()) choice = {leaves.front()}; break;
      case 1: which = "a middle leaf"; if (!leaves.empty()) choice = {leaves[leaves.size() / 2]}; break;
      case 2: which = "the last leaf"; if (!leaves.empty()) choice = {leaves.back()}; break;
      case 3: which = "an interior page"; if (!inner.empty()) choice = {inner[pick(int(inner.size()))]}; break;
      case 4: which = "the start of an overflow chain"; if (!chains.empty()) choice = {chains[pick(int(chains.size()))]}; break;
      default: which = "the root"; choice = {of_tree.front()}; break;
    }
    if (choice.empty()) {
      which = "the root";
      choice = {of_tree.front()};
    }
    const bool zeros = chance(0.3);
    {
      std::fstream f(db(), std::ios::in | std::ios::out | std::ios::binary);
      std::string bytes(4096, '\0');
      for (auto& b : bytes) b = zeros ? 0 : char(pick(256));
      f.seekp(std::streamoff(choice[0]->number - 1) * 4096);
      f.write(bytes.data(), std::streamsize(bytes.size()));
    }
    note("damages " + which + " of " + tree + " (page " + std::to_string(choice[0]->number) + (zeros ? ", zeros" : "") +
         ") and starts again");
    const Readable readable = read_one_by_one(db(), root_ / "scratch.db", max_session, max_entry);
    hub_ = std::make_unique<StoreHub>();
    const auto status = store_status_body(*hub_);
    if (status["ready"] != true) return (void)fail("the store did not open after the damage: " + status.dump());
    auto listed = list();
    if (!listed) return;
    const Contents back = contents_of(*listed);
    for (const auto& id : readable.sessions)
      if (!back.count(id)) return (void)fail("session " + id + " can be read from the damaged file, and did not come back");
    for (const auto& [sid, id] : readable.entries)
      if (!back.count(sid) || !back.at(sid).lines.count(id))
        return (void)fail("entry " + id + " of " + sid + " can be read from the damaged file, and did not come back");
    // From here on the store holds what came back.
    expected_ = back;
    copy_.reset();
    page_.load(std::move(*listed));
  }

  uint64_t seed_;
  std::mt19937_64 rng_;
  fs::path root_, data_;
  std::unique_ptr<StoreHub> hub_;
  Page page_;
  Contents expected_;
  std::optional<Contents> copy_;  // what the restore tool's copy holds
  Unseen unseen_ = Unseen::none;
  Obstacle obstacle_ = Obstacle::none;
  std::optional<Readable> readable_after_cut_;
  const Json* just_saved_ = nullptr;  // the save just taken, while the store's reading of it is checked
  bool refusal_due_ = false, notice_due_ = false, recovery_told_due_ = false, save_whole_due_ = false;
  bool journal_due_ = false, journal_notice_due_ = false, temporary_broken_ = false;
  std::optional<std::string> saved_tmpdir_ = [] {
    const char* t = std::getenv("TMPDIR");
    return t ? std::optional<std::string>(t) : std::nullopt;
  }();
  int step_ = 0, lines_made_ = 0, sessions_made_ = 0, others_ = 0, damages_ = 0;
  std::deque<std::string> log_;
  bool ok_ = true;
  Watchdog watchdog_{data_ / "velquin.db", std::chrono::milliseconds(20000)};
};

TEST(StoreFaults, EverySaveStaysOrItsRefusalIsToldAndEveryReadableRowComesBack) {
  // A few short walks here; longer ones, seed by seed, with VQ_STORE_FAULTS_SEED.
  std::vector<uint64_t> seeds = {105, 154, 201};
  int steps = 250;
  if (const char* s = std::getenv("VQ_STORE_FAULTS_SEED")) seeds = {std::strtoull(s, nullptr, 10)};
  if (const char* s = std::getenv("VQ_STORE_FAULTS_STEPS")) steps = std::atoi(s);
  for (uint64_t seed : seeds) {
    test_support::TempDir dir("vq-store-faults");
    Walk walk(seed, dir.path());
    if (!walk.run(steps)) break;
  }
}

}  // namespace
