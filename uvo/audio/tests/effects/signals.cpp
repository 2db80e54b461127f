/*
 * Makes test signals by running espeak-ng and sox as shell commands into a scratch directory for
 * this process, reading their raw floats back, and scaling the result to a requested peak or RMS.
 * The remaining helpers cut a signal into whole blocks, fill a block with one value, and compute
 * RMS.
 */
#include "uvo/audio/tests/effects/signals.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace uvo::audio::test {

namespace {

std::filesystem::path scratch_dir() {
    // The process id in the directory name keeps concurrent test processes apart.
    // create_directories succeeds if the directory already exists.
    auto dir = std::filesystem::temp_directory_path() / ("vesk_effects_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

std::vector<float> read_floats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file is read as bytes, which become floats in the machine's byte order. Any
    // trailing bytes too few for a float are dropped.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

void run(const std::string& command) {
    // A nonzero status records a test failure without stopping the test. The caller then reads
    // whatever file is there, which may give an empty vector.
    int status = std::system(command.c_str());
    if (status != 0) ADD_FAILURE() << "command failed: " << command;
}

}  // namespace

std::vector<float> speech(const std::string& text, float peak) {
    auto dir = scratch_dir();
    auto wav = dir / "speech.wav";
    auto raw = dir / "speech.f32";
    run("espeak-ng -w '" + wav.string() + "' '" + text + "'");
    // Converts espeak's WAV to the layout every test expects: 48 kHz, 2 channels, raw 32-bit
    // floats.
    run("sox '" + wav.string() + "' -r 48000 -c 2 -b 32 -e floating-point -t raw '" + raw.string() + "'");
    auto samples = read_floats(raw);
    float max = 0.0f;
    for (float x : samples) max = std::max(max, std::fabs(x));
    // An all-zero result is left unscaled, so there is no division by zero.
    if (max > 0.0f)
        for (float& x : samples) x *= peak / max;
    std::filesystem::remove_all(dir);
    return samples;
}

std::vector<float> white_noise(double seconds, double level_dbfs) {
    auto dir = scratch_dir();
    auto raw = dir / "noise.f32";
    run("sox -R -n -r 48000 -c 2 -b 32 -e floating-point -t raw '" + raw.string() + "' synth " + std::to_string(seconds) +
        " whitenoise");
    auto samples = read_floats(raw);
    std::filesystem::remove_all(dir);
    double current = rms(samples.data(), samples.size());
    // Target amplitude divided by current RMS. For -30 dBFS the target is 10^-1.5 ≈ 0.0316, so a
    // current RMS of 0.1 gives a scale of ≈ 0.316. Silence stays at zero.
    double scale = current > 0 ? std::pow(10.0, level_dbfs / 20.0) / current : 0.0;
    for (float& x : samples) x = static_cast<float>(x * scale);
    return samples;
}

std::vector<AudioBlock> to_blocks(const std::vector<float>& samples) {
    std::vector<AudioBlock> blocks;
    // Only whole blocks are made. Any remainder shorter than kBlockFloats is dropped.
    for (size_t at = 0; at + kBlockFloats <= samples.size(); at += kBlockFloats) {
        AudioBlock b = audio_block_new();
        std::copy_n(samples.begin() + static_cast<ptrdiff_t>(at), kBlockFloats, b.samples.begin());
        blocks.push_back(std::move(b));
    }
    return blocks;
}

AudioBlock constant_block(float value) {
    AudioBlock b = audio_block_new();
    std::fill(b.samples.begin(), b.samples.end(), value);
    return b;
}

double rms(const float* samples, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    return count ? std::sqrt(sum / double(count)) : 0.0;
}

}  // namespace uvo::audio::test
