// The interface of an effect in an EffectPipeline.
//
// An effect kind (voice activity, audio processing, ...) derives from Effect and
// adds an insert helper of its own that builds the effect and then hands it to
// EffectPipeline::insert_effect, e.g.
//   Result<uint32_t, PipelineError> insert_vad(EffectPipeline&, size_t index, const VadProcessorConfig&);
#pragma once

#include "uvo/audio/block.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace uvo::audio {

class Effect {
public:
    virtual ~Effect() = default;

    // One pipeline step. `block` is what the previous effect handed on (nothing when
    // it held its block back). The result goes to the next effect: the block, a block
    // held back earlier, or nothing. Failures are the effect's own business (it logs
    // them); the pipeline never sees them. Runs under the pipeline's lock.
    virtual std::optional<AudioBlock> process(std::optional<AudioBlock> block) = 0;

    // The effect's entry in the pipeline's dump: a JSON object with a "type" key and
    // the effect's settings. Keys come out sorted (nlohmann::json objects are ordered);
    // non-finite floats come out as null.
    virtual nlohmann::json describe() const = 0;
};

}  // namespace uvo::audio
