#include "src/connection_pool.hpp"

#include "src/docs.hpp"
#include "src/py/types.hpp"

namespace vesk {

namespace {
// The pool's state arrives with the client library; until then the type has no instances.
struct PoolValue {};
}  // namespace

PyTypeObject g_connection_pool_type = py::class_type<PoolValue>("VeskConnectionPool", VESK_DOC_CONNECTION_POOL);

}  // namespace vesk
