#include "src/encoder.hpp"

#include "src/docs.hpp"
#include "src/py/types.hpp"

namespace vesk {

namespace {
struct EncoderValue {};
}  // namespace

PyTypeObject g_encoder_type = py::class_type<EncoderValue>("VeskEncoder", VESK_DOC_ENCODER);

}  // namespace vesk
