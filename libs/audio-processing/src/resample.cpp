/*
 * Converts sample rates by feeding fixed-size chunks to a soxr converter and absorbing the uneven
 * amounts it gives back. Towards 48 kHz, input waits in a buffer until a whole chunk is there, and
 * the output length varies from call to call. Towards 16 kHz, the input size is fixed and a queue
 * evens out the output. Both directions carry state between calls, so the samples of one stream
 * must pass through the same object in order.
 */
#include "audio_processing/resample.h"

#include <soxr.h>

#include <algorithm>
#include <stdexcept>

namespace audio_processing {

vq::Result<std::unique_ptr<ChunkConverter>, AudioError> ChunkConverter::create(std::uint32_t in_rate,
                                                                              std::uint32_t out_rate,
                                                                              std::size_t chunk) {
  soxr_error_t err = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the conversion is not spread over workers.
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t s = soxr_create(in_rate, out_rate, 1, &err, &io, &q, &rt);
  if (!s || err) {
    if (s) soxr_delete(s);
    return vq::fail(AudioError::resample(std::string("resampler: ") + (err ? err : "cannot create the converter")));
  }
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<ChunkConverter> c(new ChunkConverter());
  // From here the wrapper owns the handle and its destructor frees it.
  c->soxr_ = s;
  c->chunk_ = chunk;
  // The converter releases its output in bursts of a few chunks' worth.
  c->out_capacity_ = static_cast<std::size_t>(static_cast<double>(chunk) * out_rate / in_rate) * 8 + 4096;
  // At 44100 Hz in and 48000 Hz out, a chunk of 441 gives 480 * 8 + 4096 = 7936 samples.
  c->scratch_.resize(c->out_capacity_);
  return c;
}

ChunkConverter::~ChunkConverter() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

// A chunk of the wrong size is refused before the converter sees it. Output is appended, so what
// the caller already holds in out stays in front; after an error, out may also hold samples from
// earlier rounds of the loop.
vq::Result<void, std::string> ChunkConverter::convert(std::span<const float> chunk, std::vector<float>& out) {
  if (chunk.size() != chunk_) {
    return vq::fail("chunk of " + std::to_string(chunk.size()) + " samples, expected " + std::to_string(chunk_));
  }
  std::size_t offset = 0;
  for (;;) {
    size_t idone = 0, odone = 0;
    const float* in = offset < chunk.size() ? chunk.data() + offset : nullptr;
    size_t ilen = chunk.size() - offset;
    soxr_error_t err = soxr_process(static_cast<soxr_t>(soxr_), in, ilen, &idone, scratch_.data(), scratch_.size(), &odone);
    if (err) return vq::fail(std::string(err));
    out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(odone));
    // soxr may take only part of what it is offered; the next round goes on from the first sample
    // not taken.
    offset += idone;
    // Done once the whole chunk is taken and the output did not fill the scratch.
    if (offset >= chunk.size() && odone < scratch_.size()) break;
    // A round that neither takes nor gives anything would otherwise repeat forever.
    if (idone == 0 && odone == 0) break;
  }
  return {};
}

vq::Result<InputResampler, AudioError> resample_to_48k(std::uint32_t rate) {
  InputResampler r;
  r.rate_ = rate;
  // Returning with no converter is what marks pass-through for push(); chunk_ and subchunks_ stay
  // 0.
  if (rate == 48000) return r;
  if (rate < kMinRate || rate > kMaxRate) {
    return vq::fail(AudioError::resample("unsupported sample rate " + std::to_string(rate) + " Hz"));
  }
  // Ten milliseconds in whole samples, rounded down: 44100 gives 441, 11025 gives 110.
  r.chunk_ = rate / 100;
  // 96000 gives 3; rates below 25600 would give 0 and are raised to 1.
  r.subchunks_ = std::max<std::size_t>(rate / 25600, 1);
  auto c = ChunkConverter::create(rate, 48000, r.chunk_);
  if (!c) return vq::fail(c.error());
  r.converter_ = std::shared_ptr<ChunkConverter>(std::move(c).value());
  r.pending_.reserve(2 * r.chunk_);
  return r;
}

vq::Result<std::vector<float>, AudioError> InputResampler::push(std::span<const float> samples) {
  if (!converter_) return std::vector<float>(samples.begin(), samples.end());
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::vector<float> out;
  vq::Result<std::vector<float>, AudioError> result = std::vector<float>();
  // With a chunk of 441 and 1000 samples pending, two chunks are converted and 118 wait for the
  // next push.
  while (pending_.size() - pending_start_ >= chunk_) {
    std::span<const float> chunk(pending_.data() + pending_start_, chunk_);
    // Advanced before converting, so a chunk that fails is dropped with the consumed ones and not
    // tried again.
    pending_start_ += chunk_;
    auto r = converter_->convert(chunk, out);
    if (!r) {
      result = vq::fail(AudioError::resample("resampler: " + r.error()));
      break;
    }
  }
  // Compact what is left at the front.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_));
  pending_start_ = 0;
  // An error replaces the whole result, including output from chunks converted earlier in this
  // call.
  if (!result) return result;
  return out;
}

vq::Result<Resampler16k, AudioError> resample_to_16k() {
  auto c = ChunkConverter::create(48000, 16000, FRAME);
  if (!c) return vq::fail(c.error());
  Resampler16k r;
  r.converter_ = std::shared_ptr<ChunkConverter>(std::move(c).value());
  // The 800 zeros cover five calls of 160 samples, so the queue can still deliver while the
  // converter holds back its first output. The price is a constant 50 ms of added delay.
  r.fifo_.assign(kResampler16kPrime, 0.0f);
  if (r.input_chunk() != FRAME || r.output_chunk() != FRAME_16K) {
    return vq::fail(AudioError::resample("unexpected resampler chunking: " + std::to_string(r.input_chunk()) + " -> " +
                                         std::to_string(r.output_chunk())));
  }
  return r;
}

vq::Result<std::vector<float>, AudioError> Resampler16k::convert(std::span<const float> frame) {
  if (frame.size() != FRAME) throw std::logic_error("resampler takes exactly one 10 ms frame");
  auto r = converter_->convert(frame, fifo_);
  if (!r) return vq::fail(AudioError::resample("resampler: " + r.error()));
  // Starts as silence, so a short queue leaves zeros at the end: with 100 samples available, the
  // last 60 stay zero and underflows_ grows by 60.
  std::vector<float> out(FRAME_16K, 0.0f);
  std::size_t avail = fifo_.size() - fifo_start_;
  std::size_t take = std::min(avail, FRAME_16K);
  std::copy_n(fifo_.begin() + static_cast<std::ptrdiff_t>(fifo_start_), take, out.begin());
  fifo_start_ += take;
  if (take < FRAME_16K) underflows_ += FRAME_16K - take;
  // Erasing moves the rest of the queue, so it is done rarely: at 160 samples a call, the start
  // reaches 4160 on the 26th call and returns to 0.
  if (fifo_start_ >= 4096) {
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(fifo_start_));
    fifo_start_ = 0;
  }
  return out;
}

}  // namespace audio_processing
