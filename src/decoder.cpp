#include "src/decoder.hpp"

#include "src/docs.hpp"
#include "src/py/types.hpp"

namespace vesk {

namespace {
struct DecoderValue {};
}  // namespace

PyTypeObject g_decoder_type = py::class_type<DecoderValue>("VeskDecoder", VESK_DOC_DECODER);

}  // namespace vesk
