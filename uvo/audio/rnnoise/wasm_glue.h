/* One instance of the WebAssembly build of rnnoise, used for its voice-activity
 * probability. Not thread-safe: the runtime keeps its trap state in globals, so
 * callers serialise every call into this file. */
#ifndef UVO_AUDIO_RNNOISE_WASM_GLUE_H
#define UVO_AUDIO_RNNOISE_WASM_GLUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RNNOISE_FRAME_SIZE 480

typedef struct RnnoiseWasm RnnoiseWasm;

/* A new instance with the built-in model; NULL when it cannot be set up. */
RnnoiseWasm* rnnoise_wasm_new(void);
void rnnoise_wasm_delete(RnnoiseWasm* self);
/* Runs one frame of RNNOISE_FRAME_SIZE samples in 16-bit scale. Returns 0 and the
 * speech probability, or the runtime's trap code (nonzero); after a trap the
 * instance refuses further frames. */
int rnnoise_wasm_process(RnnoiseWasm* self, const float* frame, float* probability);
/* Points the instance at another state address (lets tests provoke a trap). */
void rnnoise_wasm_set_state(RnnoiseWasm* self, uint32_t state);
/* Text of a trap code. */
const char* rnnoise_wasm_trap_text(int code);

#ifdef __cplusplus
}
#endif

#endif
