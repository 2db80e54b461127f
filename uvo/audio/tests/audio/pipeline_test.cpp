/*
 * Tests audio block creation, pipeline error texts and EffectPipeline. It covers ids drawn from
 * one global counter, insert/move/remove and lookups, the order effects run in, blocks an effect
 * holds back, the JSON dump, poisoning after a fatal error, and edits that run while another
 * thread processes. Three test effects drive it: one adds a constant, one holds a fixed number of
 * blocks, and one fails every call. Pipeline operations return results whose error texts are
 * compared exactly.
 */
#include "uvo/audio/block.hpp"
#include "uvo/audio/pipeline/mod.hpp"
#include "zarn/common/core/fatal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <thread>

using namespace uvo::audio;

namespace {

// Adds `gain` to every sample and reports itself in dumps as {"gain": gain, "type": "test"}.
class GainEffect : public Effect {
public:
    explicit GainEffect(float gain) : gain_(gain) {}
    // An empty input passes through as empty. A block held back earlier in the pipeline therefore
    // reaches this effect as nothing.
    std::optional<AudioBlock> process(std::optional<AudioBlock> block) override {
        if (block)
            for (auto& s : block->samples) s += gain_;
        return block;
    }
    nlohmann::json describe() const override { return {{"type", "test"}, {"gain", gain_}}; }

private:
    float gain_;
};

// Holds `delay` blocks back and releases one per step once it holds more.
class DelayEffect : public Effect {
public:
    explicit DelayEffect(size_t delay) : delay_(delay) {}
    // With delay 1, the first call stores its block and returns nothing; the second stores its
    // block and releases the first. An empty input still releases a block once the queue holds
    // more than delay_.
    std::optional<AudioBlock> process(std::optional<AudioBlock> block) override {
        if (block) queue_.push_back(std::move(*block));
        if (queue_.size() <= delay_) return std::nullopt;
        AudioBlock out = std::move(queue_.front());
        queue_.pop_front();
        return out;
    }
    // Reports the current queue length, e.g. 1 after one block with delay 2.
    nlohmann::json describe() const override { return {{"type", "delay"}, {"buffer_size", queue_.size()}}; }

private:
    size_t delay_;
    std::deque<AudioBlock> queue_;
};

class FatalEffect : public Effect {
public:
    // Every call ends in zarn::core::fatal, which the tests expect to throw zarn::core::Fatal
    // while the pipeline is processing.
    std::optional<AudioBlock> process(std::optional<AudioBlock>) override { zarn::core::fatal("boom"); }
    nlohmann::json describe() const override { return {{"type", "fatal"}}; }
};

// Dereferences each lookup unchecked, so it relies on every index below effect_count resolving.
std::vector<uint32_t> ids_of(const EffectPipeline& p) {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < p.effect_count(); ++i) ids.push_back(*p.get_effect_id(i));
    return ids;
}

// Starts from audio_block_new, so the block carries exactly one timestamp in qos.
AudioBlock block_of(float value) {
    AudioBlock b = audio_block_new();
    for (auto& s : b.samples) s = value;
    return b;
}

}  // namespace

TEST(AudioBlock, NewBlockIsZeroedWithOneTimestamp) {
    double before = unix_time_now();
    AudioBlock b = audio_block_new();
    ASSERT_EQ(b.samples.size(), kBlockFloats);
    for (float s : b.samples) ASSERT_EQ(s, 0.0f);
    // A fresh block is zeroed but not marked silent.
    EXPECT_FALSE(b.is_silent);
    ASSERT_EQ(b.qos.size(), 1u);
    EXPECT_GE(b.qos[0], before);
    EXPECT_GT(b.qos[0], 1.7e9);  // seconds since 1970, not milliseconds or ticks
    EXPECT_LT(b.qos[0], 1e10);
    // stamp_block appends a timestamp; it does not replace the first one.
    stamp_block(b);
    ASSERT_EQ(b.qos.size(), 2u);
    EXPECT_GE(b.qos[1], b.qos[0]);
}

TEST(PipelineError, Texts) {
    struct Case {
        PipelineError error;
        const char* text;
    } cases[] = {
        {PipelineError::index_out_of_bounds(3, 2, "index"), "index 3 out of bounds for index (max: 2)"},
        {PipelineError::index_out_of_bounds(4, 3, "new_index"), "index 4 out of bounds for new_index (max: 3)"},
        {PipelineError::effect_not_found(17), "effect with id 17 not found"},
        {PipelineError::lock_poisoned(), "lock poisoned"},
        {PipelineError::audio_processing_failed("CreationFailed"), "audio processing failed: CreationFailed"},
    };
    // The bound in the text is whatever max the caller passed, and the name says which argument
    // was out of range.
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(EffectPipeline, IdsComeFromOneCounterAndFailedInsertsTakeNone) {
    EffectPipeline a, b;
    // Zero never comes out of the counter (see the wrap test), so the first id is non-zero.
    uint32_t first = *a.insert_effect(0, std::make_unique<GainEffect>(0));
    EXPECT_NE(first, 0u);
    // The second pipeline gets the next number, which shows the counter is shared by all
    // pipelines.
    EXPECT_EQ(*b.insert_effect(0, std::make_unique<GainEffect>(0)), first + 1);
    // With one effect the largest insert index is 1 (an append), so 3 fails. The failed insert
    // takes no id: the next one gets first + 2.
    auto bad = a.insert_effect(3, std::make_unique<GainEffect>(0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "index 3 out of bounds for index (max: 1)");
    EXPECT_EQ(a.effect_count(), 1u);
    EXPECT_EQ(*a.insert_effect(1, std::make_unique<GainEffect>(0)), first + 2);
    // An id from one pipeline is unknown in another.
    EXPECT_EQ(b.get_effect_index(first).error().display(), "effect with id " + std::to_string(first) + " not found");
}

TEST(EffectPipeline, CounterSkipsZeroWhenItWraps) {
    // Seeds the shared counter. The maximum is handed out once, then the counter skips 0 and goes
    // on at 1.
    detail::set_next_effect_id(std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(next_effect_id(), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(next_effect_id(), 1u);
    EXPECT_EQ(next_effect_id(), 2u);
}

TEST(EffectPipeline, MoveNamesAGapOfTheListBeforeTheMove) {
    struct Case {
        // new_index names a gap in the list as it was before the move: gap k lies before element
        // k, and gap 3 after the last. A to gap 0 or 1 leaves A B C unchanged, and A to gap 2
        // gives B A C. The bound is the count, 3, so 4 fails and the order stays as it was.
        int effect;  // 0 = A, 1 = B, 2 = C
        size_t new_index;
        std::vector<int> order;  // expected order, or empty for an error
        const char* error;
    } cases[] = {
        {0, 0, {0, 1, 2}, nullptr},
        {0, 1, {0, 1, 2}, nullptr},
        {0, 2, {1, 0, 2}, nullptr},
        {0, 3, {1, 2, 0}, nullptr},
        {2, 0, {2, 0, 1}, nullptr},
        {2, 1, {0, 2, 1}, nullptr},
        {1, 3, {0, 2, 1}, nullptr},
        {0, 4, {}, "index 4 out of bounds for new_index (max: 3)"},
    };
    for (const auto& c : cases) {
        EffectPipeline p;
        uint32_t ids[3];
        for (auto& id : ids) id = *p.insert_effect(p.effect_count(), std::make_unique<GainEffect>(0));
        auto r = p.move_effect(ids[c.effect], c.new_index);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
            EXPECT_EQ(ids_of(p), (std::vector<uint32_t>{ids[0], ids[1], ids[2]}));
            continue;
        }
        ASSERT_TRUE(r);
        std::vector<uint32_t> want;
        for (int k : c.order) want.push_back(ids[k]);
        EXPECT_EQ(ids_of(p), want) << "effect " << c.effect << " to " << c.new_index;
        // The moved id must resolve to an index that maps back to the same id.
        EXPECT_EQ(*p.get_effect_id(*p.get_effect_index(ids[c.effect])), ids[c.effect]);
    }
}

TEST(EffectPipeline, LookupAndRemovalErrors) {
    EffectPipeline p;
    // An empty pipeline reports max 0 for id lookups.
    EXPECT_EQ(p.get_effect_id(0).error().display(), "index 0 out of bounds for index (max: 0)");
    uint32_t a = *p.insert_effect(0, std::make_unique<GainEffect>(0));
    uint32_t b = *p.insert_effect(1, std::make_unique<GainEffect>(0));
    EXPECT_EQ(p.get_effect_id(2).error().display(), "index 2 out of bounds for index (max: 2)");
    // The bound is checked before the id is looked up.
    EXPECT_EQ(p.move_effect(12345, 3).error().kind(), PipelineError::Kind::IndexOutOfBounds);
    // No pipeline ever hands out id 0, so it is never found.
    EXPECT_EQ(p.move_effect(0, 1).error().display(), "effect with id 0 not found");
    ASSERT_TRUE(p.remove_effect(a));
    EXPECT_EQ(p.remove_effect(a).error().display(), "effect with id " + std::to_string(a) + " not found");
    // Removing a shifts b down to index 0.
    EXPECT_EQ(*p.get_effect_index(b), 0u);
    EXPECT_EQ(p.effect_count(), 1u);
}

TEST(EffectPipeline, ProcessRunsEffectsInOrderAndHonoursHeldBlocks) {
    EffectPipeline p;
    // Empty pipeline: unchanged, no timestamp added.
    auto out = p.process_pipeline(block_of(0.25f));
    // The outer result reports lock failure and the inner optional says whether a block came out,
    // so both must hold.
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->samples[7], 0.25f);
    // With no effects no timestamp is added.
    EXPECT_EQ((*out)->qos.size(), 1u);
    EXPECT_FALSE(*p.process_pipeline(std::nullopt));

    ASSERT_TRUE(p.insert_effect(0, std::make_unique<DelayEffect>(1)));
    ASSERT_TRUE(p.insert_effect(1, std::make_unique<GainEffect>(0.5f)));
    // The first block is held back; the gain effect sees nothing.
    EXPECT_FALSE(*p.process_pipeline(block_of(0.1f)));
    auto second = p.process_pipeline(block_of(0.2f));
    ASSERT_TRUE(second && *second);
    // The first block's 0.1 plus the gain of 0.5.
    EXPECT_FLOAT_EQ((*second)->samples[0], 0.6f);  // the first block, after the gain
    // Moving the gain in front of the delay takes effect with the next block.
    ASSERT_TRUE(p.move_effect(*p.get_effect_id(1), 0));
    auto third = p.process_pipeline(block_of(0.3f));
    ASSERT_TRUE(third && *third);
    // Index 1919 is the last float of the block. It keeps 0.2, because that block was already past
    // the gain's new position.
    EXPECT_FLOAT_EQ((*third)->samples[1919], 0.2f);  // the second block, which passed no gain
    EXPECT_FALSE(*p.process_pipeline(std::nullopt));  // the delay keeps its one block
}

// Gain at 0 pushes the delay to index 1, and index 2 appends the infinite gain. One processed
// block leaves the delay holding one block.
TEST(EffectPipeline, DumpIsCompactSortedJson) {
    EffectPipeline p;
    EXPECT_EQ(p.dump(), "[]");
    ASSERT_TRUE(p.insert_effect(0, std::make_unique<DelayEffect>(2)));
    ASSERT_TRUE(p.insert_effect(0, std::make_unique<GainEffect>(0.9f)));
    ASSERT_TRUE(p.insert_effect(2, std::make_unique<GainEffect>(std::numeric_limits<float>::infinity())));
    ASSERT_TRUE(p.process_pipeline(block_of(0)));
    // Keys are sorted with no spaces. The float 0.9 prints as its double value, and infinity has
    // no JSON number, so it prints as null.
    EXPECT_EQ(p.dump(), R"([{"gain":0.8999999761581421,"type":"test"},{"buffer_size":1,"type":"delay"},{"gain":null,"type":"test"}])");
}

TEST(EffectPipeline, FatalErrorWhileLockedPoisonsEveryOperation) {
    EffectPipeline p;
    uint32_t id = *p.insert_effect(0, std::make_unique<FatalEffect>());
    // The throw escapes while the pipeline is locked. After it the pipeline is poisoned and
    // reports zero effects.
    EXPECT_THROW((void)p.process_pipeline(block_of(0)), zarn::core::Fatal);
    EXPECT_TRUE(p.is_poisoned());
    EXPECT_EQ(p.effect_count(), 0u);
    EXPECT_EQ(p.process_pipeline(block_of(0)).error().display(), "lock poisoned");
    EXPECT_EQ(p.insert_effect(0, std::make_unique<GainEffect>(0)).error().display(), "lock poisoned");
    EXPECT_EQ(p.remove_effect(id).error().display(), "lock poisoned");
    EXPECT_EQ(p.move_effect(id, 0).error().display(), "lock poisoned");
    EXPECT_EQ(p.get_effect_id(0).error().display(), "lock poisoned");
    EXPECT_EQ(p.get_effect_index(id).error().display(), "lock poisoned");
    // dump throws rather than returning the poisoned error.
    EXPECT_THROW((void)p.dump(), zarn::core::Fatal);
}

TEST(EffectPipeline, ConcurrentEditsAndProcessingStayConsistent) {
    // Shared ownership keeps the pipeline alive in both threads.
    auto p = std::make_shared<EffectPipeline>();
    // Each loop adds a zero-gain effect, moves it to the end and removes it. Any block processed
    // meanwhile therefore meets at most one effect, and that effect adds nothing.
    std::thread editor([p] {
        for (int i = 0; i < 500; ++i) {
            uint32_t id = *p->insert_effect(0, std::make_unique<GainEffect>(0));
            ASSERT_TRUE(p->move_effect(id, p->effect_count()));
            ASSERT_TRUE(p->remove_effect(id));
        }
    });
    for (int i = 0; i < 500; ++i) {
        auto out = p->process_pipeline(block_of(0.5f));
        ASSERT_TRUE(out && *out);
        // The value must stay exactly 0.5 whatever edits are under way.
        ASSERT_EQ((*out)->samples[0], 0.5f);
    }
    editor.join();
    // Every inserted effect was removed again.
    EXPECT_EQ(p->effect_count(), 0u);
}
