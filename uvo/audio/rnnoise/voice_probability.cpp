#include "uvo/audio/rnnoise/voice_probability.hpp"

#include "uvo/audio/rnnoise/wasm_glue.h"

#include "zarn/common/core/fork_held_mutex.hpp"

#include <mutex>

namespace uvo::audio::rnnoise {

namespace {
// The wasm runtime keeps its trap target and call depth in globals. A fork waits for a frame
// under way, so that a child finds them as they are between calls.
zarn::core::ForkHeldMutex g_runtime_mutex;

zarn::core::ForkHeldMutex& runtime_mutex() { return g_runtime_mutex; }
}  // namespace

std::unique_ptr<VoiceProbability> VoiceProbability::create() {
    std::lock_guard lock(runtime_mutex());
    RnnoiseWasm* wasm = rnnoise_wasm_new();
    if (wasm == nullptr) return nullptr;
    return std::unique_ptr<VoiceProbability>(new VoiceProbability(wasm));
}

VoiceProbability::~VoiceProbability() {
    std::lock_guard lock(runtime_mutex());
    rnnoise_wasm_delete(wasm_);
}

zarn::core::Result<float, Trap> VoiceProbability::process_frame(std::span<const float, kFrameSize> frame) {
    std::lock_guard lock(runtime_mutex());
    float probability = 0.0f;
    int trap = rnnoise_wasm_process(wasm_, frame.data(), &probability);
    if (trap != 0) return zarn::core::Err{Trap{rnnoise_wasm_trap_text(trap)}};
    return probability;
}

void VoiceProbability::break_for_test() {
    std::lock_guard lock(runtime_mutex());
    rnnoise_wasm_set_state(wasm_, 0xFFFFFF00u);
}

}  // namespace uvo::audio::rnnoise
