#include "zarn/common/runtime/task.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace zarn::runtime::detail {

asio::any_io_executor task_executor(const asio::any_io_executor& ex) {
    if (ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>())
        return ex;
    if (const auto* io_ex = ex.target<asio::io_context::executor_type>()) {
        // An io_context made with concurrency hint 1 promises a single thread (asio itself
        // relies on that promise).
        auto& ctx = asio::query(*io_ex, asio::execution::context);
        if (asio::use_service<asio::detail::scheduler>(ctx).concurrency_hint() == 1) return ex;
    }
    return asio::make_strand(ex);
}

}  // namespace zarn::runtime::detail
