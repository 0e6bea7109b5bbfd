/*
 * Lists, saves, activates and deletes workspace layouts in the store held by AppState. Each
 * handler wraps one store method in a closure and hands it to layout_call, which refuses a missing
 * store, runs the closure on the blocking pool and turns its result into a reply. Three handlers
 * return that task unchanged; saving awaits it and answers with the layout it was sent. These
 * handlers publish no event of their own after a change.
 */
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"
#include "kx_model/workspace.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/workspace_layout_commands.hpp"
#include "store_call.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;
using kx_model::WorkspaceLayoutRecord;

struct LayoutListArgs {
    std::shared_ptr<AppState> state;
};

struct LayoutSaveArgs {
    std::shared_ptr<AppState> state;
    WorkspaceLayoutRecord layout;
};

// set_active_workspace_layout and delete_workspace_layout.
struct IdArgs {
    std::shared_ptr<AppState> state;
    std::string layout_id;
};

} // namespace

template <>
inline constexpr auto args_table<LayoutListArgs> = std::tuple{needs("state", &LayoutListArgs::state)};

template <>
inline constexpr auto args_table<LayoutSaveArgs> =
    std::tuple{needs("state", &LayoutSaveArgs::state), arg("layout", &LayoutSaveArgs::layout)};

template <>
inline constexpr auto args_table<IdArgs> =
    std::tuple{needs("state", &IdArgs::state), arg("layoutId", &IdArgs::layout_id)};

namespace {

const char* const kNoLayoutStore = "the workspace layout store is not available";

// The one store call on the blocking pool, answered with its value or null; a state built
// without a database has no store.
template <class F>
rt::Task<Outcome<IpcReply>> layout_call(std::shared_ptr<kx_storage::WorkspaceLayoutStore> store, F call) {
    if (!store)
        co_return rejection(kNoLayoutStore);
    using Value = typename std::invoke_result_t<F&, kx_storage::WorkspaceLayoutStore&>::value_type;
    // The closure is mutable because Value above was worked out for calling a non-const F; in a
    // plain closure the captured call would be const.
    auto task = commands::on_blocking_pool([store, call = std::move(call)]() mutable { return call(*store); },
                                           "workspace layout store");
    auto done = co_await std::move(task);
    if (!done)
        co_return tl::unexpected(std::move(done.error()));
    // Value comes from the closure's result type, so the branch is chosen at compile time: a store
    // method without a value answers null, one with a value answers that value as JSON. With an
    // ordinary if, the void case would not compile, as there is nothing to pass to json_reply.
    if constexpr (std::is_void_v<Value>)
        co_return IpcReply::json("null");
    else
        co_return json_reply(*done);
}

// The store pointer is copied into a parameter of layout_call, so the returned task does not
// depend on a, which is gone once this function returns.
rt::Task<Outcome<IpcReply>> list_workspace_layouts(std::shared_ptr<Invocation>, LayoutListArgs a) {
    return layout_call(a.state->workspace_layouts, [](kx_storage::WorkspaceLayoutStore& store) {
        return store.load_workspace_layouts();
    });
}

rt::Task<Outcome<IpcReply>> save_workspace_layout(std::shared_ptr<Invocation>, LayoutSaveArgs a) {
    // The reply is the layout as it was sent, not as the store trims and stamps it.
    IpcReply reply = json_reply(a.layout);
    // The layout is moved away here, which is why the reply is serialised first.
    auto task = layout_call(a.state->workspace_layouts,
                            [layout = std::move(a.layout)](kx_storage::WorkspaceLayoutStore& store) {
                                return store.upsert_workspace_layout(layout);
                            });
    // Only success or failure is taken from layout_call; the reply it built is dropped in favour
    // of the one made above.
    KX_CO_TRY(co_await std::move(task));
    co_return reply;
}

rt::Task<Outcome<IpcReply>> set_active_workspace_layout(std::shared_ptr<Invocation>, IdArgs a) {
    return layout_call(a.state->workspace_layouts,
                       [id = std::move(a.layout_id)](kx_storage::WorkspaceLayoutStore& store) {
                           return store.set_active_workspace_layout(id);
                       });
}

rt::Task<Outcome<IpcReply>> delete_workspace_layout(std::shared_ptr<Invocation>, IdArgs a) {
    return layout_call(a.state->workspace_layouts,
                       [id = std::move(a.layout_id)](kx_storage::WorkspaceLayoutStore& store) {
                           return store.delete_workspace_layout(id);
                       });
}

} // namespace

void register_workspace_layout_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<LayoutListArgs>("list_workspace_layouts", list_workspace_layouts);
    dispatcher.add_async<LayoutSaveArgs>("save_workspace_layout", save_workspace_layout);
    dispatcher.add_async<IdArgs>("set_active_workspace_layout", set_active_workspace_layout);
    dispatcher.add_async<IdArgs>("delete_workspace_layout", delete_workspace_layout);
}

} // namespace nuvor_desktop
