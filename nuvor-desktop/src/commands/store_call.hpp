#pragma once

// One store call of a command, made on the runtime's blocking pool: the command's task waits for
// it and gets its value, or the rejection carrying the store's error text, or the text of a
// blocking task that failed.

#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/ipc.hpp"

namespace nuvor_desktop::commands {

// `call` returns a StorageResult; `what` names the store in the text of a failed task.
template <class F>
kx_datahub::rt::Task<Outcome<typename std::invoke_result_t<F&>::value_type>>
on_blocking_pool(F call, std::string_view what) {
    using Value = typename std::invoke_result_t<F&>::value_type;
    auto blocking = kx_datahub::rt::spawn_blocking(std::move(call));
    auto finished = co_await std::move(blocking);
    if (!finished)
        co_return rejection(fmt::format("the {} task failed: {}", what, finished.error()));
    auto& result = *finished;
    if (!result)
        co_return rejection(result.error().message());
    if constexpr (std::is_void_v<Value>)
        co_return Outcome<void>();
    else
        co_return std::move(*result);
}

} // namespace nuvor_desktop::commands
