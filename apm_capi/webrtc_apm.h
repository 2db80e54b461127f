/* Flat C interface over the audio-processing library: one opaque handle, two
 * fixed-layout configuration records and a classic voice-activity detector that
 * runs on every processed capture frame.
 *
 * The records use natural alignment: bools are one byte, enumerations and
 * integers signed 32-bit, floats 32-bit IEEE, sizes unsigned 64-bit. */
#ifndef APM_CAPI_WEBRTC_APM_H
#define APM_CAPI_WEBRTC_APM_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define WEBRTC_APM_EXPORT __declspec(dllexport)
#else
#define WEBRTC_APM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ApmHandle ApmHandle;

/* The processing configuration (176 bytes). */
typedef struct ApmConfigRecord {
    struct {
        int32_t maximum_internal_processing_rate;
        bool multi_channel_render;
        bool multi_channel_capture;
        int32_t capture_downmix_method; /* 0 average of the channels, 1 first channel */
    } pipeline;
    struct {
        bool enabled;
        float fixed_gain_factor;
    } pre_amplifier;
    struct {
        bool enabled;
        float pre_gain_factor;
        float post_gain_factor;
        struct {
            bool enabled;
            int32_t initial_level;
        } analog_mic_gain_emulation;
    } capture_level_adjustment;
    struct {
        bool enabled;
        bool apply_in_full_band;
    } high_pass_filter;
    struct {
        bool enabled;
        bool mobile_mode;
        bool export_linear_aec_output;
        bool enforce_high_pass_filtering;
    } echo_canceller;
    struct {
        bool enabled;
        int32_t level; /* 0 low, 1 moderate, 2 high, 3 very high */
        bool analyze_linear_aec_output_when_available;
    } noise_suppression;
    struct {
        bool enabled;
    } transient_suppression;
    struct {
        bool enabled;
        int32_t mode; /* 0 adaptive analog, 1 adaptive digital, 2 fixed digital */
        int32_t target_level_dbfs;
        int32_t compression_gain_db;
        bool enable_limiter;
        struct {
            bool enabled;
            int32_t startup_min_volume;
            int32_t clipped_level_min;
            bool enable_digital_adaptive;
            int32_t clipped_level_step;
            float clipped_ratio_threshold;
            int32_t clipped_wait_frames;
            struct {
                bool enabled;
                int32_t mode;
                int32_t window_length;
                int32_t reference_window_length;
                int32_t reference_window_delay;
                float clipping_threshold;
                float crest_factor_margin;
                bool use_predicted_step;
            } clipping_predictor;
        } analog_gain_controller;
    } gain_controller1;
    struct {
        bool enabled;
        struct {
            bool enabled;
        } input_volume_controller;
        struct {
            bool enabled;
            float headroom_db;
            float max_gain_db;
            float initial_gain_db;
            float max_gain_change_db_per_second;
            float max_output_noise_level_dbfs;
        } adaptive_digital;
        struct {
            float gain_db;
        } fixed_digital;
    } gain_controller2;
} ApmConfigRecord;

/* The configuration of the third-generation echo canceller (608 bytes). Its
 * leading members are spelled out; the rest are carried as bytes. */
typedef struct Aec3ConfigRecord {
    struct {
        uint64_t excess_render_detection_interval_blocks;
        uint64_t max_allowed_excess_render_blocks;
    } buffering;
    struct {
        uint64_t default_delay; /* in blocks of the echo canceller */
    } delay;
    uint8_t remaining[608 - 24];
} Aec3ConfigRecord;

/* Fills each record given with the defaults of a default-built configuration. */
WEBRTC_APM_EXPORT void webrtc_apm_init_config(Aec3ConfigRecord* aec3, ApmConfigRecord* config);
/* Builds an instance for capture and reverse streams of this rate and channel count.
 * Never returns NULL. */
WEBRTC_APM_EXPORT ApmHandle* webrtc_apm_create(int32_t num_channels, int32_t sample_rate_hz,
                                               const Aec3ConfigRecord* aec3, const ApmConfigRecord* config);
WEBRTC_APM_EXPORT void webrtc_apm_destroy(ApmHandle* handle);
WEBRTC_APM_EXPORT void webrtc_apm_set_config(ApmHandle* handle, const ApmConfigRecord* config);
WEBRTC_APM_EXPORT void webrtc_apm_get_config(ApmHandle* handle, ApmConfigRecord* config);
/* `channels`: num_channels pointers to 10 ms of float samples each, processed in place.
 * The result is the library's code: 0 success, -1 to -13 its errors. */
WEBRTC_APM_EXPORT int32_t webrtc_apm_process_reverse_stream(ApmHandle* handle, float* const* channels);
WEBRTC_APM_EXPORT int32_t webrtc_apm_process_stream(ApmHandle* handle, float* const* channels);
WEBRTC_APM_EXPORT int32_t webrtc_apm_set_stream_delay(ApmHandle* handle, int32_t delay_ms);
WEBRTC_APM_EXPORT int32_t webrtc_apm_get_stream_delay(ApmHandle* handle);
WEBRTC_APM_EXPORT void webrtc_apm_enable_vad(ApmHandle* handle);
WEBRTC_APM_EXPORT void webrtc_apm_disable_vad(ApmHandle* handle);
/* 1 when the detector is disabled, else its last decision (1 voice, 0 no voice). */
WEBRTC_APM_EXPORT int32_t webrtc_apm_get_vad_status(ApmHandle* handle);
/* 0 when the detector took the mode (0 to 3), -1 when it refused it. */
WEBRTC_APM_EXPORT int32_t webrtc_apm_set_vad_mode(ApmHandle* handle, int32_t mode);
WEBRTC_APM_EXPORT int32_t webrtc_apm_get_vad_mode(ApmHandle* handle);

#ifdef __cplusplus
}
#endif

#endif
