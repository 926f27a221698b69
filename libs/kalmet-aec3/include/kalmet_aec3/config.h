// The echo canceller's one configuration record. Every component copies the values it needs at
// construction; a different record always means building the components again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmet::aec3 {

// Groups the tuning values by component, each group being a nested record with its defaults and
// one member of that type. Durations named in blocks use blocks of 64 samples at 16 kHz, so 250
// blocks make one second and one block lasts 4 ms. The defaulted comparison at the end walks
// through the groups, which is why each nested type defines its own operator==: without it the
// outer one would be deleted. Floats compare by value, so a record holding a NaN is unequal even
// to itself.
struct EchoCanceller3Config {
  struct RenderBuffering {
    // 250 blocks are one second of signal; the 8 blocks below are 32 ms.
    std::size_t excess_check_interval_blocks = 250;
    std::size_t max_excess_blocks = 8;
    bool operator==(const RenderBuffering&) const = default;
  } render_buffering;

  struct RenderLevels {
    float active_render_limit = 100.0f;
    float poor_excitation_limit = 150.0f;
    float poor_excitation_limit_factor8 = 20.0f;
    // Decibels, turned into a linear factor by render_gain(): 0 dB gives 10^(0/20) = 1, and 20 dB
    // would give 10.
    float render_gain_db = 0.0f;
    bool operator==(const RenderLevels&) const = default;
  } render_levels;

  struct EchoModel {
    // 50 blocks are 200 ms.
    std::size_t noise_floor_hold_blocks = 50;
    std::size_t render_pre_window_blocks = 1;
    std::size_t render_post_window_blocks = 1;
    float min_noise_floor_power = 1638400.0f;
    float stationary_gate_slope = 10.0f;
    float noise_gate_power = 27509.42f;
    float noise_gate_slope = 0.3f;
    bool reverb_in_nonlinear_mode = true;
    bool operator==(const EchoModel&) const = default;
  } echo_model;

  struct Filter {
    // The fields have no defaults and are filled by position in the braced lists below. Reordering
    // them, or inserting a float among the floats, would silently move values to other fields
    // without a compile error.
    struct RefinedConfiguration {
      std::size_t length_blocks;
      float leakage_converged;
      float leakage_diverged;
      float error_floor;
      float error_ceiling;
      float noise_gate;
      bool operator==(const RefinedConfiguration&) const = default;
    };
    struct CoarseConfiguration {
      std::size_t length_blocks;
      float step_size;
      float noise_gate;
      bool operator==(const CoarseConfiguration&) const = default;
    };
    // Read by position: 13 blocks (832 samples, 52 ms), leakage 0.00005 converged and 0.05
    // diverged, error limits 0.001 and 2.0, then the noise gate.
    RefinedConfiguration refined{13, 0.00005f, 0.05f, 0.001f, 2.0f, 20075344.0f};
    // The initial set is one block shorter and leaks more: 0.005 against 0.00005 when converged
    // (100 times) and 0.5 against 0.05 when diverged (10 times). Error limits and noise gate are
    // the same in both.
    RefinedConfiguration refined_initial{12, 0.005f, 0.5f, 0.001f, 2.0f, 20075344.0f};
    CoarseConfiguration coarse{13, 0.7f, 20075344.0f};
    CoarseConfiguration coarse_initial{12, 0.9f, 20075344.0f};
    std::size_t config_change_duration_blocks = 250;
    // Given in seconds, while the durations around it are in blocks; 2.5 s correspond to 2.5 * 250
    // = 625 blocks.
    float initial_state_seconds = 2.5f;
    // 25 blocks are 100 ms.
    std::int32_t coarse_reset_hangover_blocks = 25;
    bool conservative_initial_phase = false;
    bool use_coarse_filter_output = true;
    bool use_linear_filter = true;
    bool high_pass_echo_reference = false;
    bool export_linear_output = false;
    bool operator==(const Filter&) const = default;
  } filter;

  struct Delay {
    // Filled by position like the filter records. Three bools follow each other, so swapping two
    // of them still compiles and changes the behaviour.
    struct AlignmentMixing {
      float activity_power_threshold;
      bool downmix;
      bool adaptive_selection;
      bool prefer_first_two_channels;
      bool operator==(const AlignmentMixing&) const = default;
    };
    // 5 blocks are 320 samples at the band rate, or 20 ms.
    std::size_t default_delay_blocks = 5;
    // Sets the length of a decimated block, 64 / 4 = 16 samples, and enters the sizes of the
    // render buffers, whose size functions throw for 0 and for values above 64. Lags of the
    // matched filters are counted at this lower rate, so one decimated sample stands for 4
    // band-rate samples.
    std::size_t down_sampling_factor = 4;
    std::size_t matched_filter_count = 5;
    std::size_t headroom_samples = 32;
    std::size_t hysteresis_limit_blocks = 1;
    std::size_t fixed_capture_delay_samples = 0;
    std::int32_t selection_threshold_initial = 5;
    std::int32_t selection_threshold_converged = 20;
    float estimate_smoothing = 0.7f;
    float estimate_smoothing_delay_found = 0.7f;
    float candidate_detection_threshold = 0.2f;
    // Render and capture mixing differ just in the last flag: render prefers the first two
    // channels, capture does not.
    AlignmentMixing render_mixing{10000.0f, false, true, true};
    AlignmentMixing capture_mixing{10000.0f, false, true, false};
    bool use_external_delay_estimator = false;
    bool log_delay_changes = false;
    bool detect_pre_echo = true;
    bool operator==(const Delay&) const = default;
  } delay;

  struct Erle {
    std::size_t num_sections = 1;
    float min = 1.0f;
    float max_low = 4.0f;
    float max_high = 1.5f;
    bool onset_detection = true;
    bool clamp_quality_to_zero = true;
    bool clamp_quality_to_one = true;
    bool operator==(const Erle&) const = default;
  } erle;

  struct Suppressor {
    struct MaskingThresholds {
      float enr_transparent;
      float enr_suppress;
      float emr_transparent;
      bool operator==(const MaskingThresholds&) const = default;
    };
    struct Tuning {
      MaskingThresholds mask_lf;
      MaskingThresholds mask_hf;
      float max_inc_factor;
      float max_dec_factor_lf;
      bool operator==(const Tuning&) const = default;
    };
    // Takes effect through the detector that use_subband_nearend_detection selects. That flag is
    // false by default, so changing these values alone leaves the dominant near-end detector in
    // charge.
    struct SubbandNearendDetection {
      std::size_t subband1_low = 1;
      std::size_t subband1_high = 1;
      std::size_t subband2_low = 1;
      std::size_t subband2_high = 1;
      // A moving average over 1 block is the current block itself, so the default does no
      // smoothing.
      std::size_t average_blocks = 1;
      float nearend_threshold = 1.0f;
      float snr_threshold = 1.0f;
      bool operator==(const SubbandNearendDetection&) const = default;
    };
    struct HighBandsSuppression {
      float enr_threshold = 1.0f;
      float max_gain_during_echo = 1.0f;
      float anti_howling_activation_threshold = 400.0f;
      float anti_howling_gain = 1.0f;
      bool operator==(const HighBandsSuppression&) const = default;
    };
    struct HighFrequencyLimit {
      // Spectrum bins are 16000 / 128 = 125 Hz apart, which puts bin 16 at 2000 Hz.
      std::int32_t limiting_gain_band = 16;
      std::int32_t bands_in_limiting_gain = 1;
      bool operator==(const HighFrequencyLimit&) const = default;
    };
    struct DominantNearendDetection {
      float enr_threshold = 0.25f;
      float enr_exit_threshold = 10.0f;
      float snr_threshold = 30.0f;
      std::int32_t hold_duration = 50;
      std::int32_t trigger_threshold = 12;
      bool use_during_initial_phase = true;
      bool use_unbounded_echo_spectrum = true;
      bool operator==(const DominantNearendDetection&) const = default;
    };
    // Positional: low-frequency masks, high-frequency masks, largest increase factor, largest
    // decrease factor. In both tunings enr_transparent lies below enr_suppress (0.3 and 0.4 here,
    // 1.09 and 1.1 for the near-end low bins), so keep that order when changing them.
    Tuning normal_tuning{{0.3f, 0.4f, 0.3f}, {0.07f, 0.1f, 0.3f}, 2.0f, 0.25f};
    Tuning nearend_tuning{{1.09f, 1.1f, 0.3f}, {0.1f, 0.3f, 0.3f}, 2.0f, 0.25f};
    SubbandNearendDetection subband_nearend;
    HighBandsSuppression high_bands;
    // The mean covers the current block and the three before it, 16 ms in total.
    std::size_t nearend_average_blocks = 4;
    HighFrequencyLimit hf_limit;
    std::int32_t last_permanent_lf_smoothing_band = 0;
    std::int32_t last_lf_smoothing_band = 5;
    // Bin 5 is 625 Hz and first_hf_band, bin 8, is 1000 Hz. Bins 6 and 7 lie between the two
    // regions and belong to neither.
    std::int32_t last_lf_band = 5;
    std::int32_t first_hf_band = 8;
    float floor_first_increase = 0.00001f;
    DominantNearendDetection dominant_nearend;
    bool lf_smoothing_during_initial_phase = true;
    bool use_subband_nearend_detection = false;
    bool conservative_hf_suppression = false;
    bool operator==(const Suppressor&) const = default;
  } suppressor;

  struct ComfortNoise {
    float noise_floor_dbfs = -96.03406f;
    bool operator==(const ComfortNoise&) const = default;
  } comfort_noise;

  struct MultiChannel {
    float detection_threshold = 0.0f;
    // Whole seconds, so the default is five minutes; the hysteresis below may be fractional, and
    // its 2.0 s become 200 frames in multichannel_hysteresis_frames().
    std::int32_t detection_timeout_seconds = 300;
    float detection_hysteresis_seconds = 2.0f;
    bool detect_content = true;
    bool operator==(const MultiChannel&) const = default;
  } multi_channel;

  struct EchoAudibility {
    float low_render_limit = 256.0f;
    float normal_render_limit = 64.0f;
    float floor_power = 128.0f;
    float threshold_lf = 10.0f;
    float threshold_mf = 10.0f;
    float threshold_hf = 10.0f;
    bool use_stationarity_properties = false;
    bool use_stationarity_properties_at_init = false;
    bool operator==(const EchoAudibility&) const = default;
  } echo_audibility;

  struct EchoPathStrength {
    float default_gain = 1.0f;
    float default_decay = 0.83f;
    float nearend_decay = 0.83f;
    bool echo_can_saturate = true;
    bool bounded_erl = false;
    bool erle_onset_compensation_in_dominant_nearend = false;
    bool use_conservative_tail_frequency_response = true;
    bool operator==(const EchoPathStrength&) const = default;
  } echo_path_strength;

  struct EchoRemovalControl {
    bool has_clock_drift = false;
    bool linear_and_stable_echo_path = false;
    bool probabilistic_transparent_mode = false;
    bool operator==(const EchoRemovalControl&) const = default;
  } echo_removal_control;

  bool operator==(const EchoCanceller3Config&) const = default;
};

// The record used while the render signal carries real multichannel content: the defaults with a
// shorter, faster coarse filter and gentler normal-tuning gain changes.
EchoCanceller3Config create_default_multichannel_config();

// 10^(render_gain_db / 20) in single precision.
float render_gain(const EchoCanceller3Config& config);

// 100 x detection_hysteresis_seconds, truncated toward zero, saturating, NaN gives 0.
std::int64_t multichannel_hysteresis_frames(const EchoCanceller3Config& config);

}  // namespace kalmet::aec3
