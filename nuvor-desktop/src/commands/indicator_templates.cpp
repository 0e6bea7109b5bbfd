/*
 * Registers three commands that list, save and delete indicator templates through the hub held in
 * the application state. Each handler copies the hub pointer and moves the text arguments it needs
 * into a closure; template_call then runs that closure on the blocking pool and builds the reply.
 * A failure of the pool task and a failure reported by the hub both end as rejections, with
 * different texts.
 */
#include "nuvor_desktop/indicator_template_commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"
#include "nuvor_desktop/app_state.hpp"

namespace nuvor_desktop {

namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;

struct IndicatorTemplateListArgs {
    std::shared_ptr<AppState> state;
};

struct IndicatorTemplateSaveArgs {
    std::shared_ptr<AppState> state;
    std::string id;
    std::string name;
    std::string payload_json;
};

struct IndicatorTemplateDeleteArgs {
    std::shared_ptr<AppState> state;
    std::string id;
};

// Makes the one hub call on the blocking pool and turns its outcome into the reply: `write`
// gives the JSON of a success.
template <class Call, class Write>
rt::Task<Outcome<IpcReply>> template_call(Call call, Write write) {
    auto blocking = rt::spawn_blocking(std::move(call));
    auto finished = co_await std::move(blocking);
    // Two results are nested here: the outer one fails when the pool task itself did, the inner
    // one when the hub reported an error. The outer must be tested first, because it holds a hub
    // result only when the task finished.
    if (!finished)
        co_return rejection(fmt::format("the indicator template task failed: {}", finished.error()));
    auto& result = *finished;
    if (!result)
        co_return rejection(result.error().message());
    // `write` gets the whole result, already known to hold a success, so the writers below may
    // dereference it without a test.
    co_return write(result);
}

} // namespace

template <>
inline constexpr auto args_table<IndicatorTemplateListArgs> =
    std::tuple{needs("state", &IndicatorTemplateListArgs::state)};

template <>
inline constexpr auto args_table<IndicatorTemplateSaveArgs> =
    std::tuple{needs("state", &IndicatorTemplateSaveArgs::state), arg("id", &IndicatorTemplateSaveArgs::id),
               arg("name", &IndicatorTemplateSaveArgs::name),
               arg("payloadJson", &IndicatorTemplateSaveArgs::payload_json)};

template <>
inline constexpr auto args_table<IndicatorTemplateDeleteArgs> = std::tuple{
    needs("state", &IndicatorTemplateDeleteArgs::state), arg("id", &IndicatorTemplateDeleteArgs::id)};

void register_indicator_template_commands(Dispatcher& dispatcher) {
    // The handler is no coroutine itself: it returns the task of template_call, whose by-value
    // parameters keep both closures alive after `args` is gone.
    dispatcher.add_async<IndicatorTemplateListArgs>(
        "list_indicator_templates",
        [](std::shared_ptr<Invocation>, IndicatorTemplateListArgs args) -> rt::Task<Outcome<IpcReply>> {
            // The closure holds its own reference to the hub, so the hub lives at least until the
            // pool call ends.
            std::shared_ptr<dh::UnifiedDataHub> hub = args.state->hub;
            return template_call([hub] { return hub->load_indicator_templates(); },
                                 [](const auto& listed) { return json_reply(*listed); });
        });

    dispatcher.add_async<IndicatorTemplateSaveArgs>(
        "save_indicator_template",
        [](std::shared_ptr<Invocation>, IndicatorTemplateSaveArgs args) -> rt::Task<Outcome<IpcReply>> {
            std::shared_ptr<dh::UnifiedDataHub> hub = args.state->hub;
            return template_call(
                [hub, id = std::move(args.id), name = std::move(args.name),
                 payload = std::move(args.payload_json)]() mutable {
                    // The closure is `mutable` so that the captured payload can be moved into the
                    // hub call; a const capture would be copied instead.
                    return hub->save_indicator_template(id, name, std::move(payload));
                },
                [](const auto& saved) { return json_reply(*saved); });
        });

    dispatcher.add_async<IndicatorTemplateDeleteArgs>(
        "delete_indicator_template",
        [](std::shared_ptr<Invocation>, IndicatorTemplateDeleteArgs args) -> rt::Task<Outcome<IpcReply>> {
            std::shared_ptr<dh::UnifiedDataHub> hub = args.state->hub;
            // A successful delete replies null whatever value the hub returned.
            return template_call(
                [hub, id = std::move(args.id)] { return hub->delete_indicator_template(id); },
                [](const auto&) { return IpcReply::json("null"); });
        });
}

} // namespace nuvor_desktop
