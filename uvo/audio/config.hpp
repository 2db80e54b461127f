// Settings of an audio encoder and an audio decoder.
#pragma once

#include <cstdint>

namespace uvo::audio {

struct AudioEncoderConfig {
    uint32_t sample_rate = 48000;   // rate of the caller's samples in Hz
    uint32_t bitrate = 32000;       // Opus target in bits per second
    uint8_t packet_loss_perc = 15;  // expected loss in percent, for Opus' redundancy
    bool stereo = false;            // interleaved stereo input, else mono
    bool application_voip = true;   // tune for speech, else for general audio
};

struct AudioDecoderConfig {
    uint16_t media_id = 0;             // names the jitter log file
    uint32_t sample_rate = 48000;      // output rate in Hz
    bool stereo = false;               // interleaved stereo output, else mono
    uint64_t base_jitter_packets = 2;  // playout delay in 20 ms packets (at most 100 count)
};

}  // namespace uvo::audio
