/*
 * Cuts a stream of audio samples into utterances by loudness, has them decoded and turns the
 * answers into transcript segments. push_block splits its samples into frames; a frame goes to
 * idle_step, which looks for the start of speech, or to speaking_step, which gathers audio until
 * silence or a length limit ends it. finish_utterance then decodes, retries, holds or marks the
 * utterance. Positions count samples, 16 to the millisecond, while segments carry milliseconds.
 * utterance_streamer_loop drives one worker, and Handover passes its state and unread input to a
 * successor, which must link the streamer again.
 */
#include "transcription/streamer.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <thread>

#include "platform/events.h"
#include "text_util.h"
#include "transcription/filters.h"

namespace transcription::streamer {

namespace {

// An empty span gives 0 rather than a division by zero. The squares are summed as doubles so that
// long spans keep their precision.
double rms_of(std::span<const float> s) {
  if (s.empty()) return 0.0;
  double sum = 0.0;
  for (float x : s) sum += static_cast<double>(x) * static_cast<double>(x);
  return std::sqrt(sum / static_cast<double>(s.size()));
}

// One stretch of speech. start_pos is the stream position of audio[0], lead-in included, while
// voice_start is where the voice itself began and last_voice is the end of the last frame counted
// as voice. Subtracting start_pos from a position therefore gives an index into audio.
struct Utterance {
  std::vector<float> audio;
  std::string last_text;
  uint64_t id = 0;
  uint64_t start_pos = 0;
  uint64_t voice_start = 0;
  uint64_t last_voice = 0;
  uint64_t voiced_samples = 0;
  uint64_t silence_run = 0;
  uint64_t last_interim = 0;
};

// A decoded utterance whose text does not end a sentence. Its audio is kept so that speech
// resuming soon can be decoded together with it, under the same id.
struct PendingUtterance {
  Utterance utt;
  std::string decoded_text;
};

using Error = std::optional<std::string>;

// Times in the wrong order give 0, because a negative count would wrap to a huge unsigned number.
uint64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return to > from ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count()) : 0;
}

}  // namespace

std::string untranscribed_reason(Untranscribed why) {
  switch (why) {
    case Untranscribed::ServiceAway:
      return "the speech service did not answer for as long as speech is kept";
    case Untranscribed::ServiceRefused:
      return "the speech service could not transcribe it";
    case Untranscribed::SessionEnded:
      return "the session ended before it was transcribed";
    case Untranscribed::Closing:
      return "Velquin closed before it was transcribed";
    case Untranscribed::Restarted:
      return "it was lost when speech recognition was restarted";
    case Untranscribed::DeviceSwitched:
      return "the device switch ended the pipeline before it was transcribed";
  }
  // Reached for a value outside the enum, which is possible because skipping() casts a stored
  // number to this type.
  return "it was not transcribed";
}

std::string untranscribed_mark(uint64_t ms, Untranscribed why) {
  // Rounds to the nearest second, with 1 as the least: 1499 ms gives 1, 1500 ms gives 2, and 200
  // ms gives 1 instead of 0.
  const uint64_t seconds = std::max<uint64_t>(1, (ms + 500) / 1000);
  return "(" + std::to_string(seconds) + " s of speech not transcribed: " + untranscribed_reason(why) + ".)";
}

void ServiceRecord::note_answer(uint64_t took_ms, uint64_t audio_ms) {
  {
    std::lock_guard<std::mutex> lk(m_);
    recent_.emplace_back(took_ms, audio_ms);
    while (recent_.size() > kKept) recent_.pop_front();
  }
  // Counts answers without a limit, unlike recent_, which is cut to kKept. finish_utterance
  // compares two readings of it to see whether others were answered meanwhile.
  answers_.fetch_add(1);
}

// Scales the slowest recent rate to the given length, and gives nothing before the first answer.
// If 400 ms of audio took 500 ms and 10000 ms took 3000 ms, the rates are 0.5 and 0.3, so 4000 ms
// of audio is expected to take 2000 ms.
std::optional<uint64_t> ServiceRecord::expected_ms(uint64_t audio_ms) const {
  std::lock_guard<std::mutex> lk(m_);
  if (recent_.empty()) return std::nullopt;
  // Work per second of audio; an answer to a short clip costs at least what a second costs.
  double worst = 0.0;
  for (const auto& [took, audio] : recent_) {
    worst = std::max(worst, static_cast<double>(took) / static_cast<double>(std::max<uint64_t>(audio, 1000)));
  }
  return static_cast<uint64_t>(std::ceil(worst * static_cast<double>(std::max<uint64_t>(audio_ms, 1000))));
}

// Everything that must survive a change of worker, so that a hand-over can move it as one piece.
// At most one of active and pending is set: idle_step starts no new utterance while one is held,
// and finish_utterance empties active before it fills pending.
struct UtteranceStreamer::State {
  Source source;
  StreamerConfig cfg;
  Transcriber* transcriber;
  std::shared_ptr<WorkerStatus> status;
  std::chrono::steady_clock::time_point started_at;
  uint64_t id_base = 0;     // ids of this worker run count from here
  uint64_t next_index = 0;  // utterances of this worker run
  std::function<bool()> keep;  // a failed decode keeps the utterance while this says so
  bool linked = false;         // failures of passing kind are tried again (see link)
  UtteranceStreamer::Links links;
  // The line that stands for speech not transcribed, while more joins it (same reason, no line
  // transcribed in between); final once something else comes.
  struct MarkRun {
    uint64_t id = 0;
    uint64_t from = 0, to = 0;  // stream positions
    uint64_t ms = 0;
    Untranscribed why = Untranscribed::ServiceAway;
  };
  // Unset while no run is open. Its id comes from the same counter as utterance ids, so a mark and
  // a spoken line do not share one.
  std::optional<MarkRun> marks;

  // Samples not yet cut into frames. Normally less than one frame is left here, but after a failed
  // frame the rest of the block waits here for the next call.
  std::vector<float> carry;
  // The latest samples heard while idle. They become the beginning of the next utterance, so that
  // the soft start of a word is not lost.
  std::deque<float> preroll;
  std::optional<Utterance> active;
  std::optional<PendingUtterance> pending;
  double noise_floor = 0.001;
  // Stream position of the end of the last handled frame; samples in carry lie beyond it.
  uint64_t position = 0;
  uint32_t voiced_run = 0;

  State(Source src, StreamerConfig c, Transcriber& t, std::shared_ptr<WorkerStatus> st,
        std::chrono::steady_clock::time_point at, uint64_t base)
      : source(src), cfg(c), transcriber(&t), status(std::move(st)), started_at(at), id_base(base) {
    if (!status) status = std::make_shared<WorkerStatus>();
  }

  TranscriptSegment segment(std::string text, const Utterance& u, uint64_t end_pos, SegmentKind kind) const {
    return TranscriptSegment{std::move(text), u.id, u.voice_start / 16, end_pos / 16, source, kind};
  }

  // Milliseconds since the session started, + 1 (1 when the clock says otherwise).
  uint64_t session_ms_plus_one() const { return ms_between(started_at, std::chrono::steady_clock::now()) + 1; }

  // Sends one request and records its course in the shared status. The start time is stored plus
  // one, so that 0 can mean that no request is running; failing_since_ms uses 0 in the same way
  // for "not failing".
  vq::Result<std::string, std::string> decode(std::span<const float> samples) {
    status->request_audio_ms.store(samples.size() / 16);
    status->decode_started_ms.store(session_ms_plus_one());
    // A destructor does the reset so that the status is also cleared when transcribe throws.
    struct Clear {
      WorkerStatus& st;
      ~Clear() { st.decode_started_ms.store(0); }
    } clear{*status};
    const auto sent = std::chrono::steady_clock::now();
    auto result = transcriber->transcribe(samples);
    status->decodes.fetch_add(1);
    if (result.ok()) {
      status->answers.fetch_add(1);
      if (links.service) links.service->note_answer(ms_between(sent, std::chrono::steady_clock::now()), samples.size() / 16);
      status->failure.store(0);
      // The exchange hands back the old value once, so the callback runs on the first answer after
      // a run of failures and not on later ones.
      if (status->failing_since_ms.exchange(0) != 0 && links.on_answered_again) links.on_answered_again();
    } else if (const Failure f = transcriber->last_failure(); failure_is_transient(f)) {
      status->failure.store(static_cast<uint8_t>(f));
      uint64_t none = 0;
      // Stores the time only when none is set, so repeated failures keep the moment the run began.
      status->failing_since_ms.compare_exchange_strong(none, session_ms_plus_one());
    }
    return result;
  }

  // The reason what is left is to be marked rather than transcribed, when it is so.
  std::optional<Untranscribed> skipping() const {
    if (!links.skip) return std::nullopt;
    // The reason is stored plus one, which leaves 0 free to mean that nothing is to be skipped.
    const uint8_t v = links.skip->load();
    if (v == 0) return std::nullopt;
    return static_cast<Untranscribed>(v - 1);
  }

  // Needs an open run, since marks is dereferenced unchecked; both callers make sure of that.
  TranscriptSegment mark_segment(SegmentKind kind) const {
    const MarkRun& m = *marks;
    return TranscriptSegment{untranscribed_mark(m.ms, m.why), m.id, m.from / 16, m.to / 16, source, kind, true};
  }

  // Speech from `from` to `to` (stream positions) was not transcribed: its mark joins the run
  // in progress (the same reason) or starts one, and is told.
  void add_mark(uint64_t from, uint64_t to, Untranscribed why, std::vector<TranscriptSegment>& out) {
    // Samples become milliseconds, with 10 as the least, so an empty or reversed range still
    // leaves a mark. From 16000 to 48000 gives 2000 ms.
    const uint64_t ms = std::max<uint64_t>((to > from ? to - from : 0) / 16, 10);
    // A different reason ends the open run first, because one line can state one reason only.
    if (marks && marks->why != why) close_marks(out);
    if (!marks) marks = MarkRun{id_base + next_index++, from, to, 0, why};
    marks->ms += ms;
    marks->to = std::max(marks->to, to);
    // Sent again under the same id each time speech joins, now with the larger total; close_marks
    // later sends the final form.
    out.push_back(mark_segment(SegmentKind::Provisional));
    if (links.report_untranscribed) links.report_untranscribed(ms, why);
  }

  void close_marks(std::vector<TranscriptSegment>& out) {
    if (!marks) return;
    out.push_back(mark_segment(SegmentKind::Final));
    marks.reset();
  }

  // An utterance that will not be transcribed: the words already shown stay as its line, and
  // its speech is marked.
  void mark(const Utterance& u, Untranscribed why, std::vector<TranscriptSegment>& out) {
    // The words go out before the mark, so the transcript shows what was heard ahead of what was
    // lost.
    if (!u.last_text.empty()) out.push_back(segment(u.last_text, u, u.last_voice, SegmentKind::Final));
    add_mark(u.voice_start, u.last_voice, why, out);
  }

  // Waits `ms` before a request is tried again; ends early when the worker is being replaced or
  // the rest is to be marked.
  void pause_for(uint64_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if ((keep && keep()) || skipping()) return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      // Sleeps at most 20 ms at a time, so a hand-over or a skip request is noticed quickly even
      // in a long pause.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
  }

  bool behind() const { return status->backlog() > kInterimSkipBacklogFrames; }

  Error frame_step(std::span<const float> frame, std::vector<TranscriptSegment>& out) {
    const double rms = rms_of(frame);
    // Voice must be three times louder than the background, and above 0.003 in any case. A floor
    // of 0.004 gives a threshold of 0.012, while a floor of 0, which filled-in silence causes,
    // still gives 0.003.
    const double threshold = std::max(3.0 * noise_floor, 0.003);
    const bool voiced = rms > threshold;
    // The floor learns from unvoiced frames only, so speech does not raise it. It drops at once to
    // a quieter level but climbs by 0.5 % of the difference per frame: from 0.001, a frame at
    // 0.003 moves it to 0.00101.
    if (!voiced) {
      if (rms < noise_floor) {
        noise_floor = rms;
      } else {
        noise_floor = noise_floor + 0.005 * (rms - noise_floor);
      }
    }
    const uint64_t now = position + kFrameSamples;
    Error err = active ? speaking_step(frame, voiced, now, out) : idle_step(frame, voiced, now, out);
    // Moves on even after an error. The frame is already part of the utterance, so handling it
    // again would put its audio in twice.
    position = now;
    return err;
  }

  Error speaking_step(std::span<const float> frame, bool voiced, uint64_t now, std::vector<TranscriptSegment>& out) {
    Utterance& u = *active;
    u.audio.insert(u.audio.end(), frame.begin(), frame.end());
    if (voiced) {
      u.last_voice = now;
      u.voiced_samples += kFrameSamples;
      u.silence_run = 0;
    } else {
      u.silence_run += kFrameSamples;
    }
    // Long enough silence ends the utterance, and so does its total length, which also counts the
    // lead-in and pauses.
    if (u.silence_run >= cfg.end_silence_ms * 16 || u.audio.size() >= cfg.max_utterance_ms * 16) {
      return finish_utterance(out);
    }
    if (cfg.interim_interval_ms != 0 && now - u.last_interim >= cfg.interim_interval_ms * 16) {
      // Set before the checks and the request, so a skipped or failed interim waits a full
      // interval instead of being tried on the next frame.
      u.last_interim = now;
      // Interim text is optional work: it is left out when input is piling up or when the rest is
      // to be marked anyway.
      if (behind() || skipping()) return std::nullopt;
      auto r = decode(u.audio);
      // The utterance stays active after a failed interim, so its audio is still there for the
      // final decode.
      if (!r.ok()) return r.error();
      std::string t = text::trim(r.value());
      // Text without letters or digits, or the same as the last one shown, is not sent again.
      if (has_alphanumeric(t) && t != u.last_text) {
        u.last_text = t;
        out.push_back(segment(std::move(t), u, now, SegmentKind::Interim));
      }
    }
    return std::nullopt;
  }

  Error idle_step(std::span<const float> frame, bool voiced, uint64_t now, std::vector<TranscriptSegment>& out) {
    preroll.insert(preroll.end(), frame.begin(), frame.end());
    // Room for the lead-in plus the onset frames. Those frames are in the buffer too by the time
    // speech is recognised, and without the extra room they would push out the lead-in.
    const std::size_t cap = cfg.preroll_ms * 16 + static_cast<uint64_t>(cfg.onset_frames) * kFrameSamples;
    while (preroll.size() > cap) preroll.pop_front();
    // Counts consecutive voiced frames; one quiet frame starts it over, so a single click does not
    // open an utterance when more than one onset frame is asked for.
    voiced_run = voiced ? voiced_run + 1 : 0;

    if (pending) {
      PendingUtterance& p = *pending;
      // Pauses are appended as well, which keeps the audio unbroken and its indexes in step with
      // stream positions.
      p.utt.audio.insert(p.utt.audio.end(), frame.begin(), frame.end());
      if (voiced_run >= cfg.onset_frames) {
        Utterance u = std::move(p.utt);
        // The decoded text counts as already shown, so it is kept as the line if decoding the
        // longer audio fails or hears nothing.
        u.last_text = std::move(p.decoded_text);
        u.last_voice = now;
        // The onset frames went through the idle path, which does not count voiced samples, so
        // they are added here.
        u.voiced_samples += static_cast<uint64_t>(cfg.onset_frames) * kFrameSamples;
        u.silence_run = 0;
        u.last_interim = now;
        pending.reset();
        active = std::move(u);
        preroll.clear();
        voiced_run = 0;
      } else if (now - p.utt.last_voice >= cfg.sentence_hold_ms * 16 ||
                 p.utt.audio.size() >= cfg.max_utterance_ms * 16) {
        // The hold is measured from last_voice, so the silence that ended the utterance is part of
        // it: with 600 ms of end silence and a hold of 1500 ms, the line becomes final 900 ms
        // after the utterance ended.
        out.push_back(segment(p.decoded_text, p.utt, p.utt.last_voice, SegmentKind::Final));
        pending.reset();
        voiced_run = 0;
      }
      return std::nullopt;
    }

    if (voiced_run >= cfg.onset_frames) {
      Utterance u;
      u.audio.assign(preroll.begin(), preroll.end());
      preroll.clear();
      u.id = id_base + next_index++;
      // Counted back from the end of this frame: with now at 48000 and 4800 samples buffered, the
      // audio starts at 43200. voice_start leaves out the lead-in, so the times shown begin with
      // the voice.
      u.start_pos = now - u.audio.size();
      u.voice_start = now - static_cast<uint64_t>(cfg.onset_frames) * kFrameSamples;
      u.last_voice = now;
      u.voiced_samples = static_cast<uint64_t>(cfg.onset_frames) * kFrameSamples;
      u.silence_run = 0;
      u.last_interim = now;
      active = std::move(u);
      voiced_run = 0;
    }
    return std::nullopt;
  }

  // An utterance whose interim (or provisional) text is on screen must not stay in progress
  // when it ends without a final text. One dropped as noise (too short, a stock phrase from
  // near-silent audio) is withdrawn: a final segment with no text, which the consumer shows as
  // the line gone. When the final decode fails or hears nothing, the words already heard are
  // kept as the final text.
  void withdraw(const Utterance& u, std::vector<TranscriptSegment>& out) const {
    if (!u.last_text.empty()) out.push_back(segment(std::string(), u, u.last_voice, SegmentKind::Final));
  }

  // Settles the active utterance. It is moved out first, so the returns below leave the streamer
  // idle unless they put it back for a successor. An error returned from here stops the block in
  // run_frames, while marked speech may end without one.
  Error finish_utterance(std::vector<TranscriptSegment>& out) {
    Utterance u = std::move(*active);
    active.reset();
    if (u.voiced_samples / 16 < cfg.min_voiced_ms) {
      diag::debug(kTarget, "dropping short utterance", {{"id", u.id}});
      withdraw(u, out);
      return std::nullopt;
    }
    // Sends audio up to the last voice plus a short tail and leaves out the remaining silence.
    // With a start at 43200, last voice at 91200 and a 200 ms tail, that is 51200 samples. Only
    // the request is shortened; the stored audio stays whole.
    const uint64_t wanted = u.last_voice - u.start_pos + cfg.tail_ms * 16;
    const std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(u.audio.size(), wanted));
    // Checked before the first request, so nothing is sent once the rest is to be marked.
    if (auto why = skipping()) {
      mark(u, *why, out);
      return std::nullopt;
    }
    const uint64_t answers_before = links.service ? links.service->answers() : 0;
    // At least 1, because doubling 0 would retry without a pause.
    uint64_t pause = std::max<uint64_t>(cfg.retry_first_ms, 1);
    vq::Result<std::string, std::string> r = std::string();
    for (unsigned attempt = 1;; ++attempt) {
      // The pause may have ended because of a hand-over. The utterance goes back to active, and
      // the returned text makes the block stop so that the loop can pass everything on.
      if (attempt > 1 && keep && keep()) {
        active = std::move(u);
        return std::string("handed over before it was tried again");
      }
      if (auto why = skipping(); why && attempt > 1) {
        mark(u, *why, out);
        return std::nullopt;
      }
      r = decode(std::span<const float>(u.audio.data(), len));
      if (r.ok()) break;
      if (keep && keep()) {
        // The worker is being replaced: the utterance goes to its successor whole.
        active = std::move(u);
        return r.error();
      }
      if (auto why = skipping()) {
        // Its request was given up for the end: not a fault of the service.
        mark(u, *why, out);
        return std::nullopt;
      }
      // Without links there are no retries and no marks: words already shown become the final line
      // and the error goes to the caller.
      if (!linked) {
        if (!u.last_text.empty()) out.push_back(segment(u.last_text, u, u.last_voice, SegmentKind::Final));
        return r.error();
      }
      if (!failure_is_transient(transcriber->last_failure())) {
        mark(u, Untranscribed::ServiceRefused, out);
        return r.error();
      }
      // The service may answer it a moment later: the audio is kept, and so is everything after
      // it, in order.
      if (links.on_retry) links.on_retry(r.error(), attempt);
      // Compares the session clock with the time the voice began, so time spent waiting behind
      // earlier audio counts too. Speech that began at 60000 ms with a limit of 120000 ms is given
      // up at the first failure from 180000 ms on.
      if (session_ms_plus_one() - 1 >= u.voice_start / 16 + cfg.keep_untranscribed_ms) {
        mark(u, Untranscribed::ServiceAway, out);
        return std::nullopt;
      }
      // This worker is busy in this loop, so a higher count comes from another user of the same
      // record.
      if (attempt >= cfg.tries_while_answering && links.service && links.service->answers() > answers_before) {
        // Others are answered and this one is not: it is this audio the service cannot do.
        mark(u, Untranscribed::ServiceRefused, out);
        return std::nullopt;
      }
      pause_for(pause);
      // Doubles up to the maximum: 500 with a limit of 3000 gives 500, 1000, 2000, 3000. A first
      // pause above the limit stays as it is rather than shrinking.
      pause = std::min(pause * 2, std::max<uint64_t>(cfg.retry_max_ms, pause));
    }
    // The service has answered, so the open run of marks is made final before this utterance's
    // line follows it.
    close_marks(out);
    std::string t = text::trim(r.value());
    if (!has_alphanumeric(t)) {
      if (!u.last_text.empty()) out.push_back(segment(u.last_text, u, u.last_voice, SegmentKind::Final));
      return std::nullopt;
    }
    // Measures loudness from voice_start to last_voice only; the quiet lead-in and tail would pull
    // the value down and make real speech look near-silent.
    if (cfg.stock_phrase_rms > 0 && is_stock_phrase(t)) {
      const std::size_t n = u.audio.size();
      const std::size_t from = static_cast<std::size_t>(std::min<uint64_t>(u.voice_start - u.start_pos, n));
      const std::size_t to = static_cast<std::size_t>(std::min<uint64_t>(u.last_voice - u.start_pos, n));
      const double rms = to > from ? rms_of(std::span<const float>(u.audio.data() + from, to - from)) : 0.0;
      if (rms < cfg.stock_phrase_rms) {
        diag::debug(kTarget, "dropping a stock phrase decoded from near-silent audio", {{"id", u.id}, {"rms", rms}});
        withdraw(u, out);
        return std::nullopt;
      }
    }
    // An unfinished sentence is shown as provisional and held. idle_step then either joins more
    // speech to it or makes it final.
    if (cfg.sentence_hold_ms != 0 && !sentence_complete(t)) {
      out.push_back(segment(t, u, u.last_voice, SegmentKind::Provisional));
      pending = PendingUtterance{std::move(u), std::move(t)};
      return std::nullopt;
    }
    out.push_back(segment(std::move(t), u, u.last_voice, SegmentKind::Final));
    return std::nullopt;
  }
};

// Owns the streaming state while it is between two streamers.
struct StreamerState::Holder {
  std::unique_ptr<UtteranceStreamer::State> state;
};

UtteranceStreamer::UtteranceStreamer(Source source, StreamerConfig config, Transcriber& transcriber,
                                     std::shared_ptr<WorkerStatus> status,
                                     std::chrono::steady_clock::time_point started_at, uint64_t id_base)
    : s_(std::make_unique<State>(source, config, transcriber, std::move(status), started_at, id_base)) {}

// Continues where another streamer stopped. The state must come from hand_over, since a
// default-built one has no holder to read from. Whatever belonged to the old worker is replaced or
// cleared, so link and keep_on_failure have to be called again.
UtteranceStreamer::UtteranceStreamer(StreamerState state, Transcriber& transcriber,
                                     std::shared_ptr<WorkerStatus> status, uint64_t id_base)
    : s_(std::move(state.h_->state)) {
  s_->transcriber = &transcriber;
  s_->status = status ? std::move(status) : std::make_shared<WorkerStatus>();
  s_->keep = nullptr;
  s_->linked = false;
  s_->links = {};
  // An utterance in progress keeps the id its lines already carry; new ones are this worker's.
  s_->id_base = id_base;
  // Counting may restart at 0 because id_base is the new worker's own.
  s_->next_index = 0;
}

// Defined here because destroying the unique_ptr needs the complete State.
UtteranceStreamer::~UtteranceStreamer() = default;

namespace {
// The longest gap in the input heard as silence; the rest of a longer one is skipped (by then any
// utterance has ended and any held one is released).
constexpr uint64_t kMaxGapFill = 30 * 16000;
}  // namespace

// Handles the whole frames in carry and returns false at the first error. Handled samples are
// erased once at the end, which avoids shifting the buffer for each frame; the frame that failed
// counts as handled.
bool UtteranceStreamer::run_frames(BlockResult& result) {
  auto& carry = s_->carry;
  std::size_t offset = 0;
  bool ok = true;
  while (carry.size() - offset >= kFrameSamples) {
    Error err = s_->frame_step(std::span<const float>(carry.data() + offset, kFrameSamples), result.segments);
    offset += kFrameSamples;
    if (err) {
      // The block stops here; what it produced before the failure is still delivered.
      result.error = std::move(err);
      ok = false;
      break;
    }
  }
  carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(offset));
  return ok;
}

BlockResult UtteranceStreamer::push_block(std::span<const float> samples, std::optional<uint64_t> at) {
  BlockResult result;
  auto& carry = s_->carry;
  // The position the next sample should have. A block that starts later reveals a gap; one that
  // starts at or before this point is simply appended.
  const uint64_t expected = s_->position + carry.size();
  if (at && *at > expected) {
    // Audio that never reached this side (a replaced audio worker, frames not delivered) is
    // silence on the timeline, so that every later line keeps its place.
    const uint64_t gap = *at - expected;
    // Feeds at most 30 s of zeros and jumps over the rest. If 16000 is expected and the block
    // starts at 648000, the gap is 632000: 480000 samples are fed as silence and position then
    // jumps by 152000.
    const uint64_t fill = std::min(gap, kMaxGapFill);
    carry.insert(carry.end(), static_cast<std::size_t>(fill), 0.0f);
    if (!run_frames(result)) {
      carry.insert(carry.end(), samples.begin(), samples.end());
      return result;
    }
    s_->position += gap - fill;
  }
  carry.insert(carry.end(), samples.begin(), samples.end());
  run_frames(result);
  return result;
}

void UtteranceStreamer::keep_on_failure(std::function<bool()> keep) { s_->keep = std::move(keep); }

// Also switches finish_utterance to retrying failures that may pass, even if the links themselves
// are empty.
void UtteranceStreamer::link(Links links) {
  s_->links = std::move(links);
  s_->linked = true;
}

void UtteranceStreamer::mark_lost(uint64_t from, uint64_t samples, Untranscribed why,
                                  std::vector<TranscriptSegment>& out) {
  s_->add_mark(from, from + samples, why, out);
}

StreamerState::StreamerState() = default;
StreamerState::StreamerState(StreamerState&&) noexcept = default;
StreamerState& StreamerState::operator=(StreamerState&&) noexcept = default;
StreamerState::~StreamerState() = default;

// Moves the state out, so this streamer may only be destroyed afterwards. The callbacks are
// cleared first because they can refer to data of the worker that is ending.
StreamerState UtteranceStreamer::hand_over() {
  StreamerState out;
  out.h_ = std::make_unique<StreamerState::Holder>();
  s_->keep = nullptr;
  s_->linked = false;
  s_->links = {};
  out.h_->state = std::move(s_);
  return out;
}

// Where the audio not yet settled begins. With no utterance active or held, this is the end of
// what was received, so a range from here to position comes out empty.
uint64_t UtteranceStreamer::held_from() const {
  if (s_->active) return s_->active->start_pos;
  if (s_->pending) return s_->pending->utt.start_pos;
  return s_->position + s_->carry.size();
}

// Ends the stream. An utterance decoded here may become pending, so the pending one is released
// after it, and the open mark comes last. Samples short of a full frame are dropped.
BlockResult UtteranceStreamer::finish() {
  BlockResult result;
  if (s_->active) {
    if (Error err = s_->finish_utterance(result.segments)) {
      result.error = std::move(err);
      s_->close_marks(result.segments);
      s_->carry.clear();
      return result;
    }
  }
  if (s_->pending) {
    auto& p = *s_->pending;
    result.segments.push_back(s_->segment(p.decoded_text, p.utt, p.utt.last_voice, SegmentKind::Final));
    s_->pending.reset();
  }
  s_->close_marks(result.segments);
  s_->carry.clear();
  return result;
}

double UtteranceStreamer::noise_floor() const { return s_->noise_floor; }
uint64_t UtteranceStreamer::position() const { return s_->position; }
bool UtteranceStreamer::speaking() const { return s_->active.has_value(); }
bool UtteranceStreamer::holding() const { return s_->pending.has_value(); }

void push_transcript_segments(const StreamerContext& ctx, std::vector<TranscriptSegment> segments) {
  for (auto& seg : segments) {
    if (ctx.status) ctx.status->lines_sent.fetch_add(1);
    if (ctx.line_tx) (void)ctx.line_tx->send(std::move(seg));  // a gone receiver drops it
  }
}

// Segments go out before the error is reported, because they were produced before the failure.
void transcript_sink(const StreamerContext& ctx, BlockResult result) {
  push_transcript_segments(ctx, std::move(result.segments));
  if (result.error) {
    if (ctx.count_decode_error) ctx.count_decode_error();
    if (ctx.on_decode_error) ctx.on_decode_error(*result.error);
    diag::warn("app_core::live", "decode failed",
               {{"source", source_display_name(ctx.source)}, {"error", "decoder error: " + *result.error}});
  }
}

void Handover::request() {
  std::lock_guard<std::mutex> lk(m_);
  requested_ = true;
}

bool Handover::requested() const {
  std::lock_guard<std::mutex> lk(m_);
  return requested_;
}

void Handover::set_inputs(std::deque<std::shared_ptr<FrameChannel>> inputs) {
  std::lock_guard<std::mutex> lk(m_);
  inputs_ = std::move(inputs);
}

// Records the range that would be lost if this worker stopped without giving anything; take()
// turns it into a loss.
void Handover::set_held(uint64_t from, uint64_t to) {
  std::lock_guard<std::mutex> lk(m_);
  held_from_ = from;
  held_to_ = to;
}

// Succeeds once at most, and not after close() or after the successor stopped waiting. This way
// the same audio is not handled by two workers.
bool Handover::give(Leftover leftover) {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (taken_ || given_ || closed_) return false;
    given_ = true;
    leftover_ = std::move(leftover);
  }
  cv_.notify_all();
  return true;
}

void Handover::close() {
  {
    std::lock_guard<std::mutex> lk(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Waits until something is given, the other side closes or the deadline passes. Setting taken_
// under the lock makes a later give() fail. Without a gift, the published inputs are used and the
// held range is lost: 43200 to 91200 means 48000 samples.
Handover::Leftover Handover::take(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait_until(lk, deadline, [&] { return given_ || closed_; });
  taken_ = true;
  if (given_) return std::move(leftover_);
  // Nothing given: the worker's input is taken as it stands, and what it held is lost.
  Leftover out;
  out.inputs = inputs_;
  out.lost_samples = held_to_ > held_from_ ? held_to_ - held_from_ : 0;
  out.lost_from = held_from_;
  return out;
}

// The body of one worker: it takes over from a predecessor, handles blocks in order, and ends by
// giving its state away or by finishing its input. Exceptions are caught here, so the closing
// steps at the end still run.
void utterance_streamer_loop(StreamerContext ctx, TranscriberPtr transcriber, std::shared_ptr<FrameChannel> input) {
  if (!ctx.status) ctx.status = std::make_shared<WorkerStatus>();
  auto report_panic = [&](const std::string& detail) {
    try {
      if (ctx.record_event) {
        ctx.record_event(worker_component(ctx.source), "panic", detail);
      } else {
        diag::error(kTarget, "worker failed",
                    {{"component", worker_component(ctx.source)}, {"detail", detail}});
      }
    } catch (...) {
    }
  };
  const std::shared_ptr<Handover> mine = ctx.handover;
  const auto asked_to_hand_over = [&] { return mine && mine->requested(); };
  try {
    if (!transcriber) throw std::runtime_error("no transcriber");
    if (!input) throw std::runtime_error("no input channel");
    // Gives each generation its own range of ids, so new lines do not overwrite those of an
    // earlier worker while it stays within its span.
    const uint64_t id_base = ctx.worker_generation * kWorkerGenerationSpan;
    std::deque<std::shared_ptr<FrameChannel>> inputs;
    std::deque<FrameBlock> first;  // blocks to handle before any input
    std::unique_ptr<UtteranceStreamer> streamer;
    uint64_t lost_samples = 0, lost_from = 0;
    if (ctx.predecessor) {
      Handover::Leftover left = ctx.predecessor->take(std::chrono::steady_clock::now() + ctx.handover_wait);
      if (left.state) {
        streamer = std::make_unique<UtteranceStreamer>(std::move(*left.state), *transcriber, ctx.status, id_base);
      } else {
        lost_samples = left.lost_samples;
        lost_from = left.lost_from;
      }
      // Blocks the predecessor had read but not handled come before anything still in its
      // channels.
      first.assign(std::make_move_iterator(left.blocks.begin()), std::make_move_iterator(left.blocks.end()));
      inputs = std::move(left.inputs);
    }
    // This worker's own channel goes last, so older audio is drained first and the timeline stays
    // in order.
    inputs.push_back(input);
    if (!streamer) {
      streamer = std::make_unique<UtteranceStreamer>(ctx.source, ctx.config, *transcriber, ctx.status, ctx.started_at,
                                                     id_base);
    }
    {
      UtteranceStreamer::Links links;
      // Without a shared record a private one is used, which then sees this worker's answers
      // alone.
      links.service = ctx.service ? ctx.service : std::make_shared<ServiceRecord>();
      links.skip = ctx.skip;
      links.report_untranscribed = ctx.report_untranscribed;
      // Holding ctx by reference is sound because it is a parameter and outlives the streamer, and
      // hand_over clears the links before the state leaves.
      links.on_retry = [&ctx](const std::string& error, unsigned attempt) {
        if (ctx.count_decode_error) ctx.count_decode_error();
        if (ctx.on_decode_error) ctx.on_decode_error(error);
        // One warning per run of failures; the tries after it are only counted.
        if (attempt == 1) {
          diag::warn("app_core::live", "decode failed",
                     {{"source", source_display_name(ctx.source)},
                      {"error", "decoder error: " + error},
                      {"next", "the same audio is tried again; what follows waits for it"}});
        }
      };
      links.on_answered_again = [&ctx] {
        diag::info("app_core::live", "speech recognition answers again", {{"source", source_display_name(ctx.source)}});
      };
      streamer->link(std::move(links));
    }
    if (lost_samples > 0) {
      // What the predecessor held could not be handed over: its place in the transcript says so.
      std::vector<TranscriptSegment> marked;
      streamer->mark_lost(lost_from, lost_samples, Untranscribed::Restarted, marked);
      push_transcript_segments(ctx, std::move(marked));
    }
    if (mine) {
      // Published before the first read, so a successor that gives up waiting still finds the
      // channels.
      mine->set_inputs(inputs);
      streamer->keep_on_failure(asked_to_hand_over);
    }
    // Packs up the rest in stream order: the block in hand, blocks not yet started, then the
    // channels. The streamer is spent afterwards, so the callers return at once.
    const auto give = [&](std::optional<FrameBlock> in_hand) {
      Handover::Leftover left;
      if (in_hand) left.blocks.push_back(std::move(*in_hand));
      for (auto& b : first) left.blocks.push_back(std::move(b));
      left.inputs = std::move(inputs);
      left.state = streamer->hand_over();
      mine->give(std::move(left));
    };
    for (;;) {
      if (asked_to_hand_over()) {
        give(std::nullopt);
        ctx.status->running.store(false);
        return;
      }
      std::optional<FrameBlock> block;
      bool own = false;
      if (!first.empty()) {
        block = std::move(first.front());
        first.pop_front();
      } else {
        while (!inputs.empty()) {
          // Remembers whether the block came from this worker's own channel, since frames_taken
          // leaves out those inherited from a predecessor.
          own = inputs.front() == input;
          block = inputs.front()->recv();
          if (block) break;
          inputs.pop_front();  // that input has ended
          if (mine) mine->set_inputs(inputs);
        }
      }
      if (!block) break;
      // Asked again because the request may have arrived while recv was waiting; the block just
      // read is passed on unhandled.
      if (asked_to_hand_over()) {
        give(std::move(block));
        ctx.status->running.store(false);
        return;
      }
      BlockResult r = streamer->push_block(block->samples, block->at);
      if (r.error && asked_to_hand_over()) {
        // The cancelled request is the hand-over, not a failure: the successor decodes again.
        r.error.reset();
        transcript_sink(ctx, std::move(r));
        give(std::nullopt);
        ctx.status->running.store(false);
        return;
      }
      transcript_sink(ctx, std::move(r));
      if (own) ctx.status->frames_taken.fetch_add(1);
      ctx.status->blocks_handled.fetch_add(1);
      // Updated after each block, so a successor that gets nothing knows which speech was in
      // progress.
      if (mine) mine->set_held(streamer->held_from(), streamer->position());
    }
    if (asked_to_hand_over()) {
      give(std::nullopt);
      ctx.status->running.store(false);
      return;
    }
    transcript_sink(ctx, streamer->finish());
    if (mine) mine->set_held(0, 0);  // everything it held was decoded
  } catch (const std::exception& e) {
    const char* what = e.what();
    report_panic(what && *what ? std::string(what) : std::string("panic"));
  } catch (...) {
    report_panic("panic");
  }
  // Wakes a waiting successor at once instead of leaving it to its deadline. After an exception it
  // finds the last published inputs and held range.
  if (mine) mine->close();
  ctx.status->running.store(false);
}

}  // namespace transcription::streamer
