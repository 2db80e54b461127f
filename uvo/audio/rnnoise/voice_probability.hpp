// rnnoise's voice-activity probability at 48 kHz, one module instance per object.
#pragma once

#include "zarn/common/core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct RnnoiseWasm;

namespace uvo::audio::rnnoise {

inline constexpr size_t kFrameSize = 480;

// The module trapped; `text` names the trap.
struct Trap {
    std::string text;
    std::string display() const { return text; }
};

class VoiceProbability {
public:
    // Nothing when the module cannot be instantiated.
    static std::unique_ptr<VoiceProbability> create();
    ~VoiceProbability();
    VoiceProbability(const VoiceProbability&) = delete;
    VoiceProbability& operator=(const VoiceProbability&) = delete;

    // The speech probability of one frame of samples in 16-bit scale. After a trap
    // every further frame fails too.
    zarn::core::Result<float, Trap> process_frame(std::span<const float, kFrameSize> frame);

    // Points the module at a bogus state, so that the next frame traps (tests only).
    void break_for_test();

private:
    explicit VoiceProbability(RnnoiseWasm* wasm) : wasm_(wasm) {}
    RnnoiseWasm* wasm_;
};

}  // namespace uvo::audio::rnnoise
