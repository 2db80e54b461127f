// The 20 ms audio block that every stage of the audio path hands on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace uvo::audio {

// Internal format: 48 kHz, interleaved stereo, 20 ms per block.
inline constexpr uint32_t kInternalRate = 48000;
inline constexpr size_t kBlockFrames = 960;
inline constexpr size_t kBlockFloats = 2 * kBlockFrames;
// Media time runs at 90 kHz; one block is this many ticks.
inline constexpr uint32_t kTicksPerBlock = 1800;

// One 20 ms block of 48 kHz stereo audio.
struct AudioBlock {
    // kBlockFloats floats, interleaved (left, right), nominally in [-1, 1].
    std::vector<float> samples;
    // Processing timestamps: Unix time in seconds with the fraction.
    std::vector<double> qos;
    // Set by a voice-activity effect when nobody speaks in this block.
    bool is_silent = false;
};

// A zeroed block whose timestamp list already holds the time of its creation.
AudioBlock audio_block_new();

// Appends the current wall-clock time to the block's timestamps.
void stamp_block(AudioBlock& block);

// The wall clock as Unix time in seconds with the fraction. A clock before
// 1970 is a fatal condition ("broken system time").
double unix_time_now();

}  // namespace uvo::audio
