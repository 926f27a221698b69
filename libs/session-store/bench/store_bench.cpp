// Store performance on a database of 1,000 sessions with 200 entries each, each beside a plain
// SQLite baseline measured in the same iterations:
// - listing everything as the page's JSON text against a plain read of the same rows with the
//   same statements (target: at most 1.5 times, counter "x_plain");
// - applying a batch of 100 new entries against a plain transaction writing the same rows with
//   the same statements (target: at most 2 times, counter "x_plain");
// - opening the file with its integrity and version checks (target: under 200 ms);
// - exporting everything against listing it (target: at most 1.5 times, counter "x_list");
// - importing a 256 MiB file whose "sessions" hold nothing but skipped elements, in a process
//   of its own, against a plain parse of the same file in another (targets: at most 3 times
//   the parse's time, counter "x_parse", and a peak memory under 1.5 times the file, counter
//   "x_file");
// - importing 64 MiB files of each shape of skipped element (many small ones, one large one
//   holding a list of numbers, one holding a list of objects) and, for comparison, one large
//   session, each in a process of its own, beside the file's size (target for the skipped
//   shapes: a peak memory of at most 3 times the file, counter "x_file") and beside a process
//   that only reads the file and opens the store (counter "x_read");
// - importing 64 MiB files of a valid session with one large member this version does not
//   know, of an entry with one, of a session whose "answerPrefs" is large, of one session of
//   short lines, of an entry whose answer and of a session whose title is the whole file (text
//   with line breaks) (target: a peak memory of at most 3 times the file, counter "x_file"), and then
//   listing what was stored beside only opening the store (target: no more than the listed
//   text, counters "list_extra_MB" and "text_MB");
// - importing 200,000 sessions that all share one stored id against 200,000 distinct ones
//   (target: at most 3 times, counter "x_distinct").
// The tree listing (the JSON tree the list was once built from) is kept for comparison.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/files.h"
#include "session_store/files.h"
#include "session_store/sessions.h"
#include "session_store/store.h"
#include "session_store/transfer.h"

namespace fs = std::filesystem;
using namespace session_store;

namespace {

constexpr int kSessions = 1000;
constexpr int kEntries = 200;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Delta batch_of(int first_session, int sessions, int entries, const std::string& entry_prefix) {
  Delta d;
  for (int s = first_session; s < first_session + sessions; s++) {
    SessionDelta sd;
    sd.meta = {{"id", "session-" + std::to_string(s)}, {"title", "Meeting " + std::to_string(s)},
               {"createdAt", 1765000000000LL + s}, {"answerPrefs", {{"tone", "brief"}}}};
    for (int e = 0; e < entries; e++)
      sd.entries_upsert.push_back({{"id", entry_prefix + std::to_string(e)},
                                   {"at", 1765000000000LL + e * 1000},
                                   {"kind", "line"},
                                   {"source", e % 2 ? "mic" : "system"},
                                   {"text", "a transcript line of ordinary length, about what was said " + std::to_string(e)}});
    d.sessions.push_back(std::move(sd));
  }
  return d;
}

// The populated data folder, built once per run.
const fs::path& data_dir() {
  static const fs::path dir = [] {
    std::random_device rd;
    fs::path d = fs::temp_directory_path() / ("vq-store-bench-" + std::to_string(rd()));
    fs::create_directories(d);
    auto o = open_store(d, migrations());
    if (!o) throw std::runtime_error(o.error().message());
    for (int s = 0; s < kSessions; s += 50) {
      auto r = apply_delta(o->store, batch_of(s, 50, kEntries, "e"));
      if (!r) throw std::runtime_error(r.error().message());
    }
    checkpoint_wal(std::move(o->store));
    // Take the day's backup now so that the timed openings measure the opening itself.
    auto again = open_store(d, migrations());
    if (!again) throw std::runtime_error(again.error().message());
    checkpoint_wal(std::move(again->store));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(data_dir(), ec);
    });
    return d;
  }();
  return dir;
}

// A copy of the populated folder for the writing benchmark, so that the others always see
// 1,000 sessions of 200 entries.
const fs::path& scratch_dir() {
  static const fs::path dir = [] {
    fs::path d = data_dir().string() + "-apply";
    fs::copy(data_dir(), d, fs::copy_options::recursive);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_dir(), ec);
    });
    return d;
  }();
  return dir;
}

sqlite3_stmt* prepare(Store& s, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(s.conn.handle(), sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
  return st;
}

// Touches every column of the current row the way a reader must: its type, then its text or
// its integer.
size_t read_row(sqlite3_stmt* st) {
  size_t sum = 0;
  const int n = sqlite3_column_count(st);
  for (int c = 0; c < n; c++) {
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_TEXT:
        sum += reinterpret_cast<uintptr_t>(sqlite3_column_text(st, c)) & 1;
        sum += size_t(sqlite3_column_bytes(st, c));
        break;
      case SQLITE_INTEGER: sum += size_t(sqlite3_column_int64(st, c)); break;
      default: break;
    }
  }
  return sum;
}

// The list's rows read with the list's statements and nothing else done with them.
size_t plain_read(Store& s, sqlite3_stmt* sessions, sqlite3_stmt* entries, int id_col, int has_col) {
  size_t sum = 0;
  while (sqlite3_step(sessions) == SQLITE_ROW) {
    sum += read_row(sessions);
    if (sqlite3_column_int64(sessions, has_col) == 0) continue;
    sqlite3_reset(entries);
    sqlite3_bind_text64(entries, 1, reinterpret_cast<const char*>(sqlite3_column_text(sessions, id_col)),
                        sqlite3_uint64(sqlite3_column_bytes(sessions, id_col)), SQLITE_STATIC, SQLITE_UTF8);
    while (sqlite3_step(entries) == SQLITE_ROW) sum += read_row(entries);
  }
  sqlite3_reset(sessions);
  sqlite3_reset(entries);
  (void)s;
  return sum;
}

int column_of(sqlite3_stmt* st, const char* name) {
  for (int c = 0; c < sqlite3_column_count(st); c++)
    if (std::string_view(sqlite3_column_name(st, c)) == name) return c;
  throw std::runtime_error(name);
}

// Each iteration reads the rows plainly and lists them (in turns, which one goes first); the
// time is the listing's. "x_plain" is the median of the iterations' ratios, robust against
// other work on the machine; "x_plain_mean" the ratio of the totals.
void BM_ListEverythingVsPlainRead(benchmark::State& state) {
  auto o = open_store(data_dir(), migrations());
  if (!o) {
    state.SkipWithError(o.error().message().c_str());
    return;
  }
  sqlite3_stmt* sessions = prepare(o->store, kSelectSessions);
  sqlite3_stmt* entries = prepare(o->store, kSelectEntries);
  const int id_col = column_of(sessions, "id"), has_col = column_of(sessions, "has_timeline");
  double plain = 0, listed = 0;
  std::vector<double> ratios;
  size_t bytes = 0;
  bool plain_first = true;
  for (auto _ : state) {
    double p = 0, t = 0;
    for (int turn = 0; turn < 2; turn++) {
      const auto t0 = Clock::now();
      if ((turn == 0) == plain_first) {
        benchmark::DoNotOptimize(plain_read(o->store, sessions, entries, id_col, has_col));
        p = seconds_since(t0);
      } else {
        auto l = list_sessions_text(o->store);
        t = seconds_since(t0);
        if (!l) state.SkipWithError(l.error().message().c_str());
        bytes = l ? l->size() : 0;
        benchmark::DoNotOptimize(l);
      }
    }
    plain_first = !plain_first;
    plain += p;
    listed += t;
    ratios.push_back(t / p);
    state.SetIterationTime(t);
  }
  sqlite3_finalize(sessions);
  sqlite3_finalize(entries);
  state.counters["plain_ms"] = plain * 1000 / double(state.iterations());
  state.counters["x_plain"] = median(ratios);
  state.counters["x_plain_mean"] = listed / plain;
  state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ListEverythingVsPlainRead)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

// The tree listing, for comparison.
void BM_ListEverythingAsTree(benchmark::State& state) {
  auto o = open_store(data_dir(), migrations());
  if (!o) {
    state.SkipWithError(o.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto l = list_sessions_json(o->store);
    if (!l) state.SkipWithError(l.error().message().c_str());
    benchmark::DoNotOptimize(l->dump());
  }
}
BENCHMARK(BM_ListEverythingAsTree)->Unit(benchmark::kMillisecond);

// The batch's rows written plainly: one immediate transaction, the writers' statements prepared
// once, the same values bound.
void plain_apply(Store& s, sqlite3_stmt* up_session, sqlite3_stmt* up_entry, int session, const std::string& prefix) {
  auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  };
  sqlite3_exec(s.conn.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_reset(up_session);
  sqlite3_clear_bindings(up_session);
  text(up_session, 1, "session-" + std::to_string(session));
  text(up_session, 2, "regular");
  text(up_session, 3, "Meeting " + std::to_string(session));
  text(up_session, 4, "");
  text(up_session, 5, "ready");
  sqlite3_bind_int64(up_session, 6, 1765000000000LL + session);
  text(up_session, 7, "");
  text(up_session, 8, "");
  sqlite3_bind_int64(up_session, 9, 0);
  sqlite3_bind_int64(up_session, 10, 1);
  text(up_session, 11, R"({"tone":"brief"})");
  text(up_session, 12, "");
  sqlite3_bind_int64(up_session, 17, 1);
  text(up_session, 18, "{}");
  sqlite3_bind_int64(up_session, 19, now_ms());
  sqlite3_step(up_session);
  for (int e = 0; e < 100; e++) {
    sqlite3_reset(up_entry);
    sqlite3_clear_bindings(up_entry);
    text(up_entry, 1, "session-" + std::to_string(session));
    text(up_entry, 2, prefix + std::to_string(e));
    sqlite3_bind_int64(up_entry, 3, 1765000000000LL + e * 1000);
    text(up_entry, 4, "line");
    text(up_entry, 5, "a transcript line of ordinary length, about what was said " + std::to_string(e));
    text(up_entry, 8, e % 2 ? "mic" : "system");
    text(up_entry, 10, "{}");
    if (sqlite3_step(up_entry) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(s.conn.handle()));
  }
  if (sqlite3_exec(s.conn.handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(s.conn.handle()));
}

// Each iteration writes 100 new entries plainly into one session, then applies a batch of 100
// new entries to another; the time is the batch's.
void BM_ApplyHundredNewEntriesVsPlainTransaction(benchmark::State& state) {
  auto o = open_store(scratch_dir(), migrations());
  if (!o) {
    state.SkipWithError(o.error().message().c_str());
    return;
  }
  sqlite3_stmt* up_session = prepare(o->store, kUpsertSession);
  sqlite3_stmt* up_entry = prepare(o->store, kUpsertEntry);
  double plain = 0, applied = 0;
  std::vector<double> ratios;
  int round = 0;
  for (auto _ : state) {
    const int s = round % kSessions;
    auto t0 = Clock::now();
    plain_apply(o->store, up_session, up_entry, (s + kSessions / 2) % kSessions, "plain-" + std::to_string(round) + "-");
    const double p = seconds_since(t0);
    plain += p;
    Delta d = batch_of(s, 1, 100, "new-" + std::to_string(round) + "-");
    round++;
    t0 = Clock::now();
    auto r = apply_delta(o->store, d);
    const double t = seconds_since(t0);
    applied += t;
    ratios.push_back(t / p);
    state.SetIterationTime(t);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  sqlite3_finalize(up_session);
  sqlite3_finalize(up_entry);
  state.counters["plain_ms"] = plain * 1000 / double(state.iterations());
  state.counters["x_plain"] = median(ratios);
  state.counters["x_plain_mean"] = applied / plain;
}
BENCHMARK(BM_ApplyHundredNewEntriesVsPlainTransaction)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// Each iteration lists everything and exports everything (in turns, which one goes first); the
// time is the export's.
void BM_ExportEverythingVsList(benchmark::State& state) {
  auto o = open_store(data_dir(), migrations());
  if (!o) {
    state.SkipWithError(o.error().message().c_str());
    return;
  }
  std::vector<double> ratios;
  double listed = 0, exported = 0;
  size_t bytes = 0;
  bool list_first = true;
  for (auto _ : state) {
    double l = 0, e = 0;
    for (int turn = 0; turn < 2; turn++) {
      const auto t0 = Clock::now();
      if ((turn == 0) == list_first) {
        auto text = list_sessions_text(o->store);
        l = seconds_since(t0);
        benchmark::DoNotOptimize(text);
      } else {
        auto text = export_sessions(o->store, std::nullopt, "0.1.0");
        e = seconds_since(t0);
        if (!text) state.SkipWithError(text.error().message().c_str());
        bytes = text ? text->text.size() : 0;
        benchmark::DoNotOptimize(text);
      }
    }
    list_first = !list_first;
    listed += l;
    exported += e;
    ratios.push_back(e / l);
    state.SetIterationTime(e);
  }
  state.counters["list_ms"] = listed * 1000 / double(state.iterations());
  state.counters["x_list"] = median(ratios);
  state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ExportEverythingVsList)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

// A temporary folder removed when the run ends.
fs::path fresh_dir(const std::string& name) {
  static std::random_device rd;
  fs::path d = fs::temp_directory_path() / ("vq-store-bench-" + name + "-" + std::to_string(rd()));
  fs::create_directories(d);
  return d;
}

// What one piece of work in a process of its own took: seconds and peak resident memory.
struct Measured {
  double seconds = -1;
  double peak_bytes = 0;
  double extra = 0;  // what the work reports besides (the listed text's size)
};

// Set by a child's work: printed after its time and peak.
double g_child_extra = 0;

// The pieces of work a child process does (this program started again with "--child WORK
// FILE [FOLDER]"), printing the seconds they took.
double child_work(const std::string& work, const fs::path& file, const fs::path& dir) {
  if (work == "list" || work == "open") {  // a store an import made: listed, or only opened
    auto o = open_store(dir, migrations());
    if (!o) return -1;
    if (work == "open") return 0.0;
    const auto t0 = Clock::now();
    auto listed = list_sessions_text(o->store);
    const double t = seconds_since(t0);
    if (!listed) return -1;
    g_child_extra = double(listed->size());
    return t;
  }
  auto text = platform::files::read_file(file, 268'435'456);
  if (!text.ok()) return -1;
  if (work == "import") {
    auto o = open_store(dir, migrations());
    if (!o) return -1;
    const auto t0 = Clock::now();
    auto r = import_sessions(o->store, std::move(text.value()));
    const double t = seconds_since(t0);
    return r && r->skipped_total + r->imported > 0 ? t : -1;
  }
  if (work == "read") {  // what every import costs before it starts: the file and the store
    auto o = open_store(dir, migrations());
    return o ? 0.0 : -1;
  }
  const auto t0 = Clock::now();
  const bool ok = json::accept(text.value());
  const double t = seconds_since(t0);
  return ok ? t : -1;
}

// The peak resident memory of this process since it started this program ("VmHWM": since its
// exec, so nothing of the process it was forked from counts, as it would in the rusage).
double own_peak_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  double kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

// Runs one piece of work in a new process of this program, so its peak memory is its own:
// nothing of this process's memory is counted.
Measured in_child(const std::string& work, const fs::path& file, const fs::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl("/proc/self/exe", "session_store_bench", "--child", work.c_str(), file.c_str(), dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  Measured m;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      std::sscanf(out.c_str(), "%lf %lf %lf", &m.seconds, &m.peak_bytes, &m.extra) < 2)
    m.seconds = -1;
  return m;
}

// An export of 256 MiB (the import's limit) whose "sessions" hold nothing but zeros, on disk;
// the parent never holds it, so the children's memory is theirs.
const fs::path& skipped_elements_file() {
  static const fs::path file = [] {
    const fs::path dir = fresh_dir("skipped");
    const fs::path f = dir / "skipped.json";
    const std::string head = R"({"format":"velquin-export","version":1,"sessions":[)";
    const size_t limit = 268'435'456;
    const size_t elements = (limit - head.size() - 3) / 2;
    FILE* out = std::fopen(f.c_str(), "wb");
    std::fwrite(head.data(), 1, head.size(), out);
    std::string chunk;
    for (int i = 0; i < 65536; i++) chunk += "0,";
    size_t written = 0;
    while (written + 65536 <= elements - 1) {
      std::fwrite(chunk.data(), 1, chunk.size(), out);
      written += 65536;
    }
    for (; written < elements - 1; written++) std::fwrite("0,", 1, 2, out);
    std::fwrite("0]}", 1, 3, out);
    std::fclose(out);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(skipped_elements_file().parent_path(), ec);
    });
    return f;
  }();
  return file;
}

// Each iteration imports the file into a new, empty store in one process and parses it with the
// JSON reader's own checker (nothing built) in another, in turns; both read the whole file
// first, as the import command does, and time what follows.
void BM_ImportSkippedElementsVsPlainParse(benchmark::State& state) {
  const fs::path& file = skipped_elements_file();
  const double file_bytes = double(fs::file_size(file));
  std::vector<double> ratios;
  double imported = 0, parsed = 0, peak = 0, parse_peak = 0;
  bool parse_first = true;
  for (auto _ : state) {
    const fs::path dir = fresh_dir("import");
    auto import = [&] { return in_child("import", file, dir); };
    auto parse = [&] { return in_child("parse", file, dir); };
    Measured i, p;
    if (parse_first) {
      p = parse();
      i = import();
    } else {
      i = import();
      p = parse();
    }
    parse_first = !parse_first;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (i.seconds < 0 || p.seconds < 0) {
      state.SkipWithError("the import or the parse failed");
      break;
    }
    imported += i.seconds;
    parsed += p.seconds;
    ratios.push_back(i.seconds / p.seconds);
    peak = std::max(peak, i.peak_bytes);
    parse_peak = std::max(parse_peak, p.peak_bytes);
    state.SetIterationTime(i.seconds);
  }
  state.counters["parse_ms"] = parsed * 1000 / double(state.iterations());
  state.counters["x_parse"] = median(ratios);
  state.counters["file_MB"] = file_bytes / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["parse_peak_MB"] = parse_peak / 1e6;
  state.counters["x_file"] = peak / file_bytes;
}
BENCHMARK(BM_ImportSkippedElementsVsPlainParse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

// A 64 MiB export of one shape, on disk: many small skipped elements, one skipped element
// holding a long list of numbers or of empty objects (a timeline whose first entry is not one),
// or one session of many ordinary entries.
fs::path shaped_file(int shape) {
  static const char* const kNames[] = {"small", "numbers", "objects", "session", "note",
                                       "entry-blob", "prefs", "short-lines", "answer", "title"};
  const fs::path dir = fresh_dir(std::string("shape-") + kNames[shape]);
  const fs::path f = dir / "export.json";
  const size_t size = 64u << 20;
  std::string head = R"({"format":"velquin-export","version":1,"sessions":[)";
  std::string tail = "]}";
  std::string item;
  std::string last;
  switch (shape) {
    case 0: item = R"({"id":1},)"; last = R"({"id":1})"; break;
    case 1: head += R"({"id":"big","timeline":[)"; item = "0,"; last = "0]}"; break;
    case 2: head += R"({"id":"big","timeline":[)"; item = "{},"; last = "{}]}"; break;
    case 3: head += R"({"id":"big","timeline":[)"; last = R"({"id":"last"}]})"; break;
    case 4: head += R"({"id":"v1","title":"t","createdAt":1,"note":[)"; item = "{},"; last = "{}]}"; break;
    case 5:
      head += R"({"id":"v1","timeline":[{"id":"e1","at":1,"kind":"line","blob":[)";
      item = "{},";
      last = "{}]}]}";
      break;
    case 6: head += R"({"id":"v1","answerPrefs":[)"; item = "0,"; last = "0]}"; break;
    case 8:
      head += R"({"id":"v1","timeline":[{"id":"e1","at":1,"kind":"ai","question":"q","answer":")";
      item = "a line of an answer, of ordinary words and length, then a line break\\n";
      last = R"("}]})";
      break;
    case 9:
      head += R"({"id":"v1","title":")";
      item = "a line of a title, of ordinary words and length, then a line break\\n";
      last = R"("})";
      break;
    default: head += R"({"id":"big","timeline":[)"; last = R"({"id":"last"}]})"; break;
  }
  FILE* out = std::fopen(f.c_str(), "wb");
  std::fwrite(head.data(), 1, head.size(), out);
  size_t written = head.size() + last.size() + tail.size();
  for (size_t n = 0;; n++) {
    if (shape == 3)
      item = R"({"at":)" + std::to_string(1765000000000LL + n) + R"(,"id":"e)" + std::to_string(n) +
             R"(","kind":"line","source":"mic","text":"a transcript line of ordinary length, about what was said"},)";
    if (shape == 7)
      item = R"({"at":)" + std::to_string(1765000000000LL + n) + R"(,"id":"e)" + std::to_string(n) +
             R"(","kind":"line","source":"mic","text":"ok"},)";
    if (written + item.size() > size) break;
    std::fwrite(item.data(), 1, item.size(), out);
    written += item.size();
  }
  std::fwrite(last.data(), 1, last.size(), out);
  std::fwrite(tail.data(), 1, tail.size(), out);
  std::fclose(out);
  return f;
}

// Each iteration imports the shape's file into a new, empty store in one process, and in another
// only reads it and opens a store; both peaks are the processes' own.
void BM_ImportShapesOf64MiB(benchmark::State& state) {
  const int shape = int(state.range(0));
  const fs::path file = shaped_file(shape);
  const double file_bytes = double(fs::file_size(file));
  double peak = 0, read_peak = 0, seconds = 0, list_extra = 0, text_bytes = 0;
  for (auto _ : state) {
    const fs::path dir = fresh_dir("import-shape"), read_dir = fresh_dir("read-shape");
    const Measured i = in_child("import", file, dir), r = in_child("read", file, read_dir);
    // Listing what the import stored, beside only opening that store.
    const Measured l = in_child("list", file, dir), o = in_child("open", file, dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(read_dir, ec);
    if (i.seconds < 0 || r.seconds < 0 || l.seconds < 0 || o.seconds < 0) {
      state.SkipWithError("the import, the reading or the listing failed");
      break;
    }
    peak = std::max(peak, i.peak_bytes);
    read_peak = std::max(read_peak, r.peak_bytes);
    list_extra = std::max(list_extra, l.peak_bytes - o.peak_bytes);
    text_bytes = l.extra;
    seconds += i.seconds;
    state.SetIterationTime(i.seconds);
  }
  std::error_code ec;
  fs::remove_all(file.parent_path(), ec);
  static const char* const kLabels[] = {"many small skipped elements",
                                        "one skipped element of numbers",
                                        "one skipped element of objects",
                                        "one session of ordinary entries",
                                        "a session with a large unknown member",
                                        "an entry with a large unknown member",
                                        "a session with large answerPrefs",
                                        "one session of short lines",
                                        "an entry whose answer is the whole file",
                                        "a session whose title is the whole file"};
  state.SetLabel(kLabels[shape]);
  state.counters["file_MB"] = file_bytes / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["read_peak_MB"] = read_peak / 1e6;
  state.counters["x_file"] = peak / file_bytes;
  state.counters["x_read"] = peak / read_peak;
  // What listing the stored sessions costs beyond opening the store, beside the listed text.
  state.counters["list_extra_MB"] = list_extra / 1e6;
  state.counters["text_MB"] = text_bytes / 1e6;
  if (text_bytes >= 1e6) state.counters["x_text"] = list_extra / text_bytes;
}
BENCHMARK(BM_ImportShapesOf64MiB)->DenseRange(0, 9)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// An export of `n` sessions; with `one_id` they all carry the id "shared" and differ in title.
std::string many_sessions(int n, bool one_id) {
  std::string text = R"({"format":"velquin-export","version":1,"sessions":[)";
  for (int i = 0; i < n; i++) {
    if (i) text += ',';
    const std::string id = one_id ? "shared" : "session-" + std::to_string(i);
    text += R"({"id":")" + id + R"(","title":"Meeting )" + std::to_string(i) + R"(","createdAt":)" +
            std::to_string(1765000000000LL + i) + "}";
  }
  return text + "]}";
}

// Each iteration imports 200,000 sessions with distinct ids into a new, empty store, and 200,000
// that all collide with one stored session into another (in turns); the time is the colliding
// import's.
void BM_ImportCollidingVsDistinct(benchmark::State& state) {
  constexpr int n = 200'000;
  const std::string colliding = many_sessions(n, true), distinct = many_sessions(n, false);
  std::vector<double> ratios;
  double distinct_total = 0, colliding_total = 0;
  uint64_t copies = 0, skipped = 0;
  bool distinct_first = true;
  for (auto _ : state) {
    double c = 0, d = 0;
    for (int turn = 0; turn < 2; turn++) {
      const bool do_distinct = (turn == 0) == distinct_first;
      const fs::path dir = fresh_dir("collide");
      {
        auto o = open_store(dir, migrations());
        if (!o) {
          state.SkipWithError(o.error().message().c_str());
          return;
        }
        if (!do_distinct) {
          auto mine = delta_from_json(json::parse(R"({"sessions":[{"meta":{"id":"shared","title":"mine"}}]})"));
          (void)apply_delta(o->store, *mine);
        }
        const auto t0 = Clock::now();
        auto r = import_sessions(o->store, do_distinct ? distinct : colliding);
        const double t = seconds_since(t0);
        if (!r) {
          state.SkipWithError(r.error().message().c_str());
          return;
        }
        if (do_distinct) {
          d = t;
        } else {
          c = t;
          copies = r->imported_as_copies;
          skipped = r->skipped_total;
        }
        checkpoint_wal(std::move(o->store));
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    distinct_first = !distinct_first;
    distinct_total += d;
    colliding_total += c;
    ratios.push_back(c / d);
    state.SetIterationTime(c);
  }
  state.counters["distinct_ms"] = distinct_total * 1000 / double(state.iterations());
  state.counters["x_distinct"] = median(ratios);
  state.counters["copies"] = double(copies);
  state.counters["skipped"] = double(skipped);
  state.counters["file_MB"] = double(colliding.size()) / 1e6;
}
BENCHMARK(BM_ImportCollidingVsDistinct)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

void BM_OpenWithChecks(benchmark::State& state) {
  const fs::path& d = data_dir();
  for (auto _ : state) {
    auto o = open_store(d, migrations());
    if (!o) state.SkipWithError(o.error().message().c_str());
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_OpenWithChecks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") {
    const double t = child_work(argv[2], argv[3], argv[4]);
    std::printf("%.9f %.0f %.0f\n", t, own_peak_bytes(), g_child_extra);
    return t >= 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
