// VeskAudioEncoderConfig, VeskAudioDecoderConfig and VeskJitterStats: plain values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

namespace vesk {

struct EncoderConfig {
    std::uint32_t sample_rate = 48000;
    bool stereo = false;
    bool application_voip = true;
    std::optional<std::uint32_t> bitrate_bps;  // the constructor fills it in
    std::uint8_t packet_loss_perc = 15;

    // The bitrate used when none is given: 128000 for stereo, 32000 for mono.
    static std::uint32_t default_bitrate(bool stereo) { return stereo ? 128000 : 32000; }
};

struct DecoderConfig {
    std::uint16_t media_id = 0;
    std::uint32_t sample_rate = 48000;
    bool stereo = false;
    std::uint64_t base_jitter_packets = 2;
};

struct JitterStatsValue {
    std::uint32_t packets_total = 0;
    std::uint64_t packets_buffered = 0;
    std::uint32_t packets_processed = 0;
    std::uint32_t packets_too_early = 0;
    std::uint32_t packets_too_late = 0;
    std::uint32_t packets_dropped = 0;
    std::uint32_t packets_invalid = 0;
    std::uint32_t packets_repeated = 0;
    std::uint32_t packets_lost = 0;
};

extern PyTypeObject g_encoder_config_type;
extern PyTypeObject g_decoder_config_type;
extern PyTypeObject g_jitter_stats_type;

// A new VeskJitterStats holding `stats`.
PyObject* new_jitter_stats(const JitterStatsValue& stats);

}  // namespace vesk
