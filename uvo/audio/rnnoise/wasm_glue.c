/*
 * Hosts one instance of the WebAssembly build of rnnoise. It supplies the module's two imports
 * (heap growth and large memmove) and runs calls under the runtime's trap handling.
 * rnnoise_wasm_new initialises the runtime once, then instantiates the module and allocates a
 * state and two frame buffers inside module memory. rnnoise_wasm_process copies a frame into the
 * input buffer and calls the module; a trap marks the instance broken for good.
 */
#include "uvo/audio/rnnoise/wasm_glue.h"

#include "rnnoise_wasm_names.h"
#include "wasm-rt-impl.h"

#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

/* kPageSize is the WebAssembly page size. kFrameBytes is one frame of 480 floats, 1920 bytes where
   float is 4 bytes. */
enum { kPageSize = 65536, kFrameBytes = RNNOISE_FRAME_SIZE * sizeof(float) };

/* The host side of the module's imports. */
struct RNNOISE_WASM_IMPORTS {
    RNNOISE_WASM_INSTANCE* module;
};

struct RnnoiseWasm {
    RNNOISE_WASM_INSTANCE module;
    struct RNNOISE_WASM_IMPORTS imports;
    bool instantiated;
    bool broken;
    u32 state;
    u32 input;
    u32 output;
};

static bool g_runtime_ready = false;

/* Grows the module's memory to at least `requested` bytes; 1 on success. */
u32 RNNOISE_WASM_RESIZE_HEAP(struct RNNOISE_WASM_IMPORTS* imports, u32 requested) {
    wasm_rt_memory_t* memory = RNNOISE_WASM_MEMORY(imports->module);
    /* Rounds up to whole pages, so 70000 bytes need 2 pages; the 64-bit sum cannot wrap for
       requests near 4 GiB. */
    u64 pages = ((u64)requested + kPageSize - 1) / kPageSize;
    if (pages <= memory->pages) return 1;
    if (pages > memory->max_pages) return 0;
    /* The runtime's grow reports failure as (u32)-1, which maps to 0 here. */
    return wasm_rt_grow_memory(memory, (u32)(pages - memory->pages)) == (u32)-1 ? 0 : 1;
}

/* memmove inside the module's memory; a range outside it traps. */
void RNNOISE_WASM_MEMCPY_BIG(struct RNNOISE_WASM_IMPORTS* imports, u32 dest, u32 src, u32 count) {
    wasm_rt_memory_t* memory = RNNOISE_WASM_MEMORY(imports->module);
    /* The sums are done in 64 bits so that dest + count cannot wrap below the memory size and slip
       past the check. */
    if ((u64)dest + count > memory->size || (u64)src + count > memory->size) wasm_rt_trap(WASM_RT_TRAP_OOB);
    memmove(memory->data + dest, memory->data + src, count);
}

static bool in_memory(RnnoiseWasm* self, u32 address, u32 length) {
    const wasm_rt_memory_t* memory = RNNOISE_WASM_MEMORY(&self->module);
    /* Address 0 counts as outside, so a module malloc that returned 0 is rejected. */
    return address != 0 && (u64)address + length <= memory->size;
}

static int set_up(RnnoiseWasm* self) {
    /* wasm_rt_impl_try returns 0 on entry and returns again with the trap code if any call below
       traps, so a trap during set-up ends here with that code. */
    int trap = wasm_rt_impl_try();
    if (trap != 0) return trap;
    RNNOISE_WASM_INSTANTIATE(&self->module, &self->imports);
    /* Set before the constructors run so that rnnoise_wasm_delete frees the instance even when a
       later step traps. */
    self->instantiated = true;
    RNNOISE_WASM_CALL_CTORS(&self->module);
    self->state = RNNOISE_WASM_CREATE(&self->module, 0);
    self->input = RNNOISE_WASM_MALLOC(&self->module, kFrameBytes);
    self->output = RNNOISE_WASM_MALLOC(&self->module, kFrameBytes);
    return 0;
}

RnnoiseWasm* rnnoise_wasm_new(void) {
    /* The one-time runtime initialisation relies on callers serialising every call into this file. */
    if (!g_runtime_ready) {
        wasm_rt_init();
        RNNOISE_WASM_INIT_MODULE();
        g_runtime_ready = true;
    }
    /* calloc zeroes the flags and addresses, so a set-up that stops early leaves instantiated
       false or the addresses 0 for the checks below. */
    RnnoiseWasm* self = (RnnoiseWasm*)calloc(1, sizeof(RnnoiseWasm));
    if (self == NULL) return NULL;
    self->imports.module = &self->module;
    if (set_up(self) != 0 || self->state == 0 || !in_memory(self, self->input, kFrameBytes) ||
        !in_memory(self, self->output, kFrameBytes)) {
        rnnoise_wasm_delete(self);
        return NULL;
    }
    return self;
}

void rnnoise_wasm_delete(RnnoiseWasm* self) {
    if (self == NULL) return;
    /* The module's own destroy is skipped: freeing its whole memory releases everything. */
    if (self->instantiated) RNNOISE_WASM_FREE_INSTANCE(&self->module);
    free(self);
}

int rnnoise_wasm_process(RnnoiseWasm* self, const float* frame, float* probability) {
    if (self->broken) return WASM_RT_TRAP_UNREACHABLE;
    if (!in_memory(self, self->input, kFrameBytes)) {
        self->broken = true;
        return WASM_RT_TRAP_OOB;
    }
    memcpy(RNNOISE_WASM_MEMORY(&self->module)->data + self->input, frame, kFrameBytes);
    int trap = wasm_rt_impl_try();
    /* A trap inside the frame call returns here with its code. From then on broken makes every
       call return the unreachable trap without entering the module. */
    if (trap != 0) {
        self->broken = true;
        return trap;
    }
    *probability = RNNOISE_WASM_PROCESS_FRAME(&self->module, self->state, self->output, self->input);
    return 0;
}

void rnnoise_wasm_set_state(RnnoiseWasm* self, uint32_t state) { self->state = state; }

const char* rnnoise_wasm_trap_text(int code) { return wasm_rt_strerror((wasm_rt_trap_t)code); }
