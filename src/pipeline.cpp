#include "src/pipeline.hpp"

#include "src/docs.hpp"
#include "src/py/types.hpp"

namespace vesk {

namespace {
struct PipelineValue {};
}  // namespace

PyTypeObject g_pipeline_type = py::class_type<PipelineValue>("VeskPipeline", VESK_DOC_PIPELINE);

}  // namespace vesk
