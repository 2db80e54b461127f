/*
 * Implements the effect pipeline: a mutex-guarded vector of (id, effect) pairs, process-wide
 * effect ids, and the error values its calls return. Every call except effect_count, is_poisoned
 * and dump goes through locked, which takes the mutex, refuses work once the pipeline is poisoned,
 * and poisons it when the callback throws. Ids come from one atomic counter shared by all
 * pipelines, so no two pipelines hand out the same id before the counter wraps.
 */
#include "uvo/audio/pipeline/mod.hpp"

#include "zarn/common/core/fatal.hpp"
#include "zarn/common/core/text.hpp"

#include <algorithm>
#include <atomic>

namespace uvo::audio {

using zarn::core::Err;
using zarn::core::Result;

namespace {
std::atomic<uint32_t> g_next_effect_id{1};
}

// fetch_add wraps from 4294967295 to 0. The loop throws that 0 away and takes the next value, so
// after set_next_effect_id(4294967295) two calls yield 4294967295 and then 1.
uint32_t next_effect_id() {
    for (;;) {
        // Relaxed order is enough because only the uniqueness of the value matters, not its
        // ordering against other memory.
        uint32_t id = g_next_effect_id.fetch_add(1, std::memory_order_relaxed);
        if (id != 0) return id;
    }
}

void detail::set_next_effect_id(uint32_t value) { g_next_effect_id.store(value, std::memory_order_relaxed); }

PipelineError PipelineError::index_out_of_bounds(size_t index, size_t length, std::string argument) {
    PipelineError e(Kind::IndexOutOfBounds);
    e.index_ = index;
    e.length_ = length;
    e.text_ = std::move(argument);
    return e;
}

PipelineError PipelineError::effect_not_found(uint32_t effect_id) {
    PipelineError e(Kind::EffectNotFound);
    e.effect_id_ = effect_id;
    return e;
}

PipelineError PipelineError::lock_poisoned() { return PipelineError(Kind::LockPoisoned); }

PipelineError PipelineError::audio_processing_failed(std::string inner) {
    PipelineError e(Kind::AudioProcessingFailed);
    e.text_ = std::move(inner);
    return e;
}

std::string PipelineError::display() const {
    switch (kind_) {
        // For example, index 5 checked against 3 entries for "index" reads "index 5 out of bounds
        // for index (max: 3)".
        case Kind::IndexOutOfBounds: return zarn::core::fill("index {} out of bounds for {} (max: {})", index_, text_, length_);
        case Kind::EffectNotFound: return zarn::core::fill("effect with id {} not found", effect_id_);
        case Kind::LockPoisoned: return "lock poisoned";
        case Kind::AudioProcessingFailed: return zarn::core::fill("audio processing failed: {}", text_);
    }
    return {};
}

// Runs f under the mutex. A poisoned pipeline gets the LockPoisoned error without f running; the
// Err converts to f's Result type. Any exception from f may leave entries_ half-changed, so it
// marks the pipeline poisoned for every later call and is rethrown.
template <class F>
auto EffectPipeline::locked(F&& f) const -> decltype(f()) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return Err{PipelineError::lock_poisoned()};
    try {
        return f();
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

Result<uint32_t, PipelineError> EffectPipeline::insert_effect(size_t index, std::unique_ptr<Effect> effect) {
    return locked([&]() -> Result<uint32_t, PipelineError> {
        // index may equal the size, which appends: with 3 entries, 3 is accepted and 4 fails. The
        // check runs before next_effect_id, so a failed insert consumes no id.
        if (index > entries_.size()) return Err{PipelineError::index_out_of_bounds(index, entries_.size(), "index")};
        uint32_t id = next_effect_id();
        entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(index), {id, std::move(effect)});
        return id;
    });
}

Result<void, PipelineError> EffectPipeline::remove_effect(uint32_t effect_id) {
    std::unique_ptr<Effect> removed;  // dropped after the lock is released
    return locked([&]() -> Result<void, PipelineError> {
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == effect_id; });
        if (it == entries_.end()) return Err{PipelineError::effect_not_found(effect_id)};
        removed = std::move(it->second);
        entries_.erase(it);
        return {};
    });
}

Result<void, PipelineError> EffectPipeline::move_effect(uint32_t effect_id, size_t new_index) {
    return locked([&]() -> Result<void, PipelineError> {
        if (new_index > entries_.size())
            return Err{PipelineError::index_out_of_bounds(new_index, entries_.size(), "new_index")};
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == effect_id; });
        if (it == entries_.end()) return Err{PipelineError::effect_not_found(effect_id)};
        size_t i = static_cast<size_t>(it - entries_.begin());
        // Both new_index == i and new_index == i + 1 leave the order as it was; the second case
        // goes through erase and insert at target i.
        if (new_index == i) return {};
        auto entry = std::move(*it);
        entries_.erase(it);
        // Erasing shifts later entries down by one, so a gap after the old position is one lower.
        // With A B C D, moving A (i 0) to 3 erases to B C D and inserts at 2, giving B C A D.
        // Moving D (i 3) to 1 inserts at 1, giving A D B C.
        size_t target = i < new_index ? new_index - 1 : new_index;
        entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(target), std::move(entry));
        return {};
    });
}

Result<uint32_t, PipelineError> EffectPipeline::get_effect_id(size_t index) const {
    return locked([&]() -> Result<uint32_t, PipelineError> {
        // Unlike insert, the index must name an existing entry, so an index equal to the size
        // fails.
        if (index >= entries_.size()) return Err{PipelineError::index_out_of_bounds(index, entries_.size(), "index")};
        return entries_[index].first;
    });
}

Result<size_t, PipelineError> EffectPipeline::get_effect_index(uint32_t effect_id) const {
    return locked([&]() -> Result<size_t, PipelineError> {
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].first == effect_id) return i;
        return Err{PipelineError::effect_not_found(effect_id)};
    });
}

size_t EffectPipeline::effect_count() const {
    std::lock_guard lock(mutex_);
    // A poisoned pipeline reports 0 entries here instead of an error; is_poisoned tells it apart
    // from an empty one.
    return poisoned_ ? 0 : entries_.size();
}

bool EffectPipeline::is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
}

std::string EffectPipeline::dump() const {
    std::lock_guard lock(mutex_);
    // dump has no error return, so a poisoned pipeline ends the process through fatal. A throwing
    // describe or serialisation poisons the pipeline the same way locked does.
    if (poisoned_) zarn::core::fatal("lock poisoned");
    try {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [id, effect] : entries_) list.push_back(effect->describe());
        return list.dump();
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

Result<std::optional<AudioBlock>, PipelineError> EffectPipeline::process_pipeline(std::optional<AudioBlock> block) {
    return locked([&]() -> Result<std::optional<AudioBlock>, PipelineError> {
        // Each effect gets the previous result moved in. After one returns nothing, later effects
        // receive nothing and may still hand on a block they held back. An exception from process
        // poisons the pipeline.
        for (auto& [id, effect] : entries_) block = effect->process(std::move(block));
        return std::move(block);
    });
}

}  // namespace uvo::audio
