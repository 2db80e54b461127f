// Test signals for the effects: speech from espeak-ng and noise from sox, made at
// test time as 48 kHz interleaved stereo floats, and helpers to cut them into blocks.
#pragma once

#include "uvo/audio/block.hpp"

#include <string>
#include <vector>

namespace uvo::audio::test {

// Speaks `text`, resampled to 48 kHz stereo and scaled so that its peak is `peak`.
std::vector<float> speech(const std::string& text, float peak);
// White noise of this many seconds at this RMS level in dBFS.
std::vector<float> white_noise(double seconds, double level_dbfs);
// Blocks of the signal (the last partial block is dropped).
std::vector<AudioBlock> to_blocks(const std::vector<float>& samples);
// A block whose every sample is `value`.
AudioBlock constant_block(float value);
// RMS of a run of samples.
double rms(const float* samples, size_t count);

}  // namespace uvo::audio::test
