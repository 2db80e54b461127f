// Test signals and their measurement.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace uvo::audio::testing {

// `frames` frames of a sine per channel (one frequency per channel), interleaved,
// starting at frame `first`.
inline std::vector<float> tone(std::span<const double> freqs, double amplitude, double rate, size_t frames,
                               size_t first = 0) {
    std::vector<float> out;
    out.reserve(frames * freqs.size());
    for (size_t i = first; i < first + frames; ++i)
        for (double f : freqs)
            out.push_back(static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / rate)));
    return out;
}

// Amplitude of the component at `freq` in channel `channel` of interleaved samples
// (Goertzel filter, normalised so that a sine of amplitude A reads about A).
inline double goertzel(std::span<const float> samples, size_t channels, size_t channel, double freq, double rate) {
    double w = 2 * std::numbers::pi * freq / rate;
    double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    size_t n = 0;
    for (size_t i = channel; i < samples.size(); i += channels, ++n) {
        double s0 = samples[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    if (n == 0) return 0;
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

inline double rms(std::span<const float> samples) {
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace uvo::audio::testing
