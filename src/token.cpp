#include "src/token.hpp"

#include "src/docs.hpp"
#include "src/py/types.hpp"

namespace vesk {

namespace {
struct TokenGeneratorValue {};
}  // namespace

PyTypeObject g_token_generator_type = py::class_type<TokenGeneratorValue>("VeskTokenGenerator", VESK_DOC_TOKEN_GENERATOR);

}  // namespace vesk
