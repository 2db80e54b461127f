// The effect pipeline: an ordered, lockable list of effects that every 20 ms block
// passes through. An encoder or decoder and every handle taken from it share one
// pipeline through a std::shared_ptr.
#pragma once

#include "uvo/audio/block.hpp"
#include "uvo/audio/pipeline/effect.hpp"
#include "zarn/common/core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace uvo::audio {

class PipelineError {
public:
    enum class Kind { IndexOutOfBounds, EffectNotFound, LockPoisoned, AudioProcessingFailed };

    // "index {} out of bounds for {} (max: {})"; `argument` is "index" or "new_index".
    static PipelineError index_out_of_bounds(size_t index, size_t length, std::string argument);
    // "effect with id {} not found"
    static PipelineError effect_not_found(uint32_t effect_id);
    // "lock poisoned"
    static PipelineError lock_poisoned();
    // "audio processing failed: {}" around the inner error's text.
    static PipelineError audio_processing_failed(std::string inner);

    Kind kind() const { return kind_; }
    size_t index() const { return index_; }
    size_t length() const { return length_; }
    const std::string& argument() const { return text_; }
    uint32_t effect_id() const { return effect_id_; }
    std::string display() const;

    friend bool operator==(const PipelineError&, const PipelineError&) = default;

private:
    PipelineError(Kind kind) : kind_(kind) {}
    Kind kind_;
    size_t index_ = 0;
    size_t length_ = 0;
    uint32_t effect_id_ = 0;
    std::string text_;  // argument name, or the inner error's text
};

// Takes the next effect id from the process-wide counter (starts at 1, never 0).
uint32_t next_effect_id();

class EffectPipeline {
public:
    EffectPipeline() = default;
    EffectPipeline(const EffectPipeline&) = delete;
    EffectPipeline& operator=(const EffectPipeline&) = delete;

    // Inserts an effect built by the caller at `index` (index == length appends) and
    // returns its new id. On failure the effect is dropped and no id is taken.
    zarn::core::Result<uint32_t, PipelineError> insert_effect(size_t index, std::unique_ptr<Effect> effect);
    // Removes the effect with this id and drops it.
    zarn::core::Result<void, PipelineError> remove_effect(uint32_t effect_id);
    // Moves an effect into the gap `new_index` of the list as it was before the move:
    // just before the entry at new_index, or last when new_index == length.
    zarn::core::Result<void, PipelineError> move_effect(uint32_t effect_id, size_t new_index);
    zarn::core::Result<uint32_t, PipelineError> get_effect_id(size_t index) const;
    zarn::core::Result<size_t, PipelineError> get_effect_index(uint32_t effect_id) const;
    // The number of effects; 0 when the lock is poisoned.
    size_t effect_count() const;
    // Compact JSON array with one object per effect, keys sorted. A poisoned lock is fatal.
    std::string dump() const;
    // Runs every effect in order, each on what the one before handed on. Nothing comes
    // out when an effect holds the block back; an empty pipeline passes it unchanged.
    zarn::core::Result<std::optional<AudioBlock>, PipelineError> process_pipeline(std::optional<AudioBlock> block);

    // An exception escaping while the lock is held poisons the pipeline for good.
    bool is_poisoned() const;

private:
    template <class F>
    auto locked(F&& f) const -> decltype(f());

    mutable std::mutex mutex_;
    mutable bool poisoned_ = false;
    std::vector<std::pair<uint32_t, std::unique_ptr<Effect>>> entries_;
};

using SharedPipeline = std::shared_ptr<EffectPipeline>;

namespace detail {
// Sets the value the effect-id counter hands out next (lets tests reach the wrap).
void set_next_effect_id(uint32_t value);
}  // namespace detail

}  // namespace uvo::audio
