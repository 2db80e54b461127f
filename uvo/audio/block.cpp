/*
 * Creates zeroed 20 ms blocks whose qos list starts with their creation time, with room for five
 * entries. stamp_block appends later processing times. Both read the wall clock through
 * unix_time_now.
 */
#include "uvo/audio/block.hpp"

#include "zarn/common/core/fatal.hpp"

#include <chrono>

namespace uvo::audio {

double unix_time_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (ns < 0) zarn::core::fatal("broken system time");
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

AudioBlock audio_block_new() {
    AudioBlock block;
    block.samples.assign(kBlockFloats, 0.0f);
    block.qos.reserve(5);
    block.qos.push_back(unix_time_now());
    return block;
}

void stamp_block(AudioBlock& block) { block.qos.push_back(unix_time_now()); }

}  // namespace uvo::audio
