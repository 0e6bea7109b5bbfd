/*
 * Serves the drawing templates and drawing images kept in the asset store. Each handler takes its
 * own handle to the store, refuses the call if there is none, runs one store call on the blocking
 * pool and turns the result into a reply. Changes to templates are also announced to the windows,
 * once the store call has succeeded. Images travel as raw bytes in both directions: headers
 * describe an incoming one, and a leading type byte describes an outgoing one.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"
#include "kx_storage/drawing_assets_store.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/drawing_commands.hpp"
#include "nuvor_desktop/platform.hpp"
#include "store_call.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;

struct DrawingTemplateListArgs {
    std::shared_ptr<AppState> state;
};

struct DrawingTemplateSaveArgs {
    std::shared_ptr<AppState> state;
    std::shared_ptr<Platform> app;
    std::string kind;
    std::string name;
    // Handed to the store as text; nothing here parses it.
    std::string payload_json;
};

struct DrawingTemplateDeleteArgs {
    std::shared_ptr<AppState> state;
    std::shared_ptr<Platform> app;
    std::string kind;
    std::string name;
};

// The image arrives as the raw body; its key and type as request headers.
struct ImageSaveArgs {
    std::shared_ptr<AppState> state;
};

struct ImageLoadArgs {
    std::shared_ptr<AppState> state;
    std::string asset_key;
};

} // namespace

template <>
inline constexpr auto args_table<DrawingTemplateListArgs> =
    std::tuple{needs("state", &DrawingTemplateListArgs::state)};

template <>
inline constexpr auto args_table<DrawingTemplateSaveArgs> =
    std::tuple{needs("state", &DrawingTemplateSaveArgs::state), needs("app", &DrawingTemplateSaveArgs::app),
               arg("kind", &DrawingTemplateSaveArgs::kind), arg("name", &DrawingTemplateSaveArgs::name),
               arg("payloadJson", &DrawingTemplateSaveArgs::payload_json)};

template <>
inline constexpr auto args_table<DrawingTemplateDeleteArgs> =
    std::tuple{needs("state", &DrawingTemplateDeleteArgs::state),
               needs("app", &DrawingTemplateDeleteArgs::app), arg("kind", &DrawingTemplateDeleteArgs::kind),
               arg("name", &DrawingTemplateDeleteArgs::name)};

template <>
inline constexpr auto args_table<ImageSaveArgs> = std::tuple{needs("state", &ImageSaveArgs::state)};

template <>
inline constexpr auto args_table<ImageLoadArgs> =
    std::tuple{needs("state", &ImageLoadArgs::state), arg("assetKey", &ImageLoadArgs::asset_key)};

namespace {

// Shared by the five handlers, so a missing store gives the same message whichever command was
// called.
const char* const kNoAssetStore = "the drawing asset store is not available";

// The type code of each image type the store keeps, in the first byte of a loaded image.
constexpr std::pair<std::string_view, char> kImageTypeCodes[] = {
    {"image/png", 0}, {"image/jpeg", 1}, {"image/webp", 2}};

// One store call on the blocking pool.
template <class F>
auto on_pool(F call) {
    return commands::on_blocking_pool(std::move(call), "drawing asset store");
}

// A header value the store may see: present, and only visible ASCII or tabs.
const std::string* readable_header(const Invocation& inv, std::string_view name) {
    // The result is the pointer the invocation handed out, not a copy, so a caller must keep the
    // invocation alive for as long as it reads the value.
    const std::string* value = inv.header(name);
    if (value == nullptr)
        return nullptr;
    for (const char c : *value) {
        // The cast gives a value from 0 to 255 whether or not char is signed: byte 0xC3 becomes
        // 195 and is refused, as are newline (10) and 127, while space (32) and tilde (126) pass.
        // An empty value passes too, since the loop has nothing to check.
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126))
            return nullptr;
    }
    return value;
}

// Announces a changed template to every window, after the store has it.
void announce_templates_changed(Platform& app) {
    // The event carries just null: a window learns that the templates changed, but not which one,
    // and has to ask for the list again to find out.
    app.emit(kDrawingTemplatesChangedEvent, "null");
}

rt::Task<Outcome<IpcReply>> list_templates(std::shared_ptr<Invocation>, DrawingTemplateListArgs a) {
    // A handle of its own, which the task then copies, keeps the store alive while the coroutine
    // is suspended.
    std::shared_ptr<kx_storage::DrawingAssetsStore> store = a.state->drawing_assets;
    if (!store)
        co_return rejection(kNoAssetStore);
    auto task = on_pool([store] { return store->load_drawing_templates(); });
    KX_CO_TRY_ASSIGN(listed, co_await std::move(task));
    co_return json_reply(listed);
}

rt::Task<Outcome<IpcReply>> save_template(std::shared_ptr<Invocation>, DrawingTemplateSaveArgs a) {
    std::shared_ptr<kx_storage::DrawingAssetsStore> store = a.state->drawing_assets;
    if (!store)
        co_return rejection(kNoAssetStore);
    // The strings can be moved into the task because only a.app is needed once it has finished.
    auto task = on_pool(
        [store, kind = std::move(a.kind), name = std::move(a.name), payload = std::move(a.payload_json)] {
            return store->upsert_drawing_template(kind, name, payload);
        });
    // A store error leaves the handler here, so a failed save is not announced.
    KX_CO_TRY(co_await std::move(task));
    announce_templates_changed(*a.app);
    co_return IpcReply::json("null");
}

rt::Task<Outcome<IpcReply>> delete_template(std::shared_ptr<Invocation>, DrawingTemplateDeleteArgs a) {
    std::shared_ptr<kx_storage::DrawingAssetsStore> store = a.state->drawing_assets;
    if (!store)
        co_return rejection(kNoAssetStore);
    auto task = on_pool([store, kind = std::move(a.kind), name = std::move(a.name)] {
        return store->delete_drawing_template(kind, name);
    });
    KX_CO_TRY(co_await std::move(task));
    // Also when there was no such template.
    announce_templates_changed(*a.app);
    co_return IpcReply::json("null");
}

rt::Task<Outcome<IpcReply>> save_image(std::shared_ptr<Invocation> inv, ImageSaveArgs a) {
    // The key first, then the type, then the body, whatever else is wrong.
    const std::string* key = readable_header(*inv, "x-asset-key");
    // A header with a refused character is reported as missing as well, because readable_header
    // returns null for both.
    if (key == nullptr)
        co_return rejection("missing x-asset-key header");
    const std::string* mime = readable_header(*inv, "x-mime-type");
    if (mime == nullptr)
        co_return rejection("missing x-mime-type header");
    const RawBody* body = inv->raw_body();
    if (body == nullptr)
        co_return rejection("expected raw binary image body");
    // The store is checked after the request, unlike in the other handlers, so a malformed request
    // gets its own message even when there is no store.
    std::shared_ptr<kx_storage::DrawingAssetsStore> store = a.state->drawing_assets;
    if (!store)
        co_return rejection(kNoAssetStore);
    // The store reads the bytes where the call holds them; the call outlives the blocking task.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body->bytes.data()),
                                              body->bytes.size());
    // The lambda captures inv without using it: key, mime and bytes are borrowed from the
    // invocation, and this copy of the handle keeps them valid until the task is done. Dropping it
    // would tie their lifetime to the coroutine alone.
    auto task =
        on_pool([store, inv, key, mime, bytes] { return store->save_drawing_image(*key, *mime, bytes); });
    KX_CO_TRY(co_await std::move(task));
    co_return IpcReply::json("null");
}

rt::Task<Outcome<IpcReply>> load_image(std::shared_ptr<Invocation>, ImageLoadArgs a) {
    std::shared_ptr<kx_storage::DrawingAssetsStore> store = a.state->drawing_assets;
    if (!store)
        co_return rejection(kNoAssetStore);
    auto task = on_pool([store, key = std::move(a.asset_key)] { return store->load_drawing_image(key); });
    KX_CO_TRY_ASSIGN(loaded, co_await std::move(task));
    // No image, or one of a type without a code: an empty body.
    if (!loaded)
        co_return IpcReply::bytes({});
    const kx_storage::DrawingImage& image = *loaded;
    // The stored type must match a table entry exactly; a type written differently falls through
    // to the empty reply below.
    for (const auto& [type, code] : kImageTypeCodes) {
        if (image.mime_type != type)
            continue;
        std::string reply;
        // One byte for the type code, then the image unchanged: a JPEG of 3 bytes gives a reply of
        // 4 bytes that starts with 1. A stored image with no bytes still gives 1 byte, which tells
        // it apart from the empty reply for no image.
        reply.reserve(1 + image.bytes.size());
        reply.push_back(code);
        reply.append(reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size());
        co_return IpcReply::bytes(std::move(reply));
    }
    co_return IpcReply::bytes({});
}

} // namespace

void register_drawing_asset_commands(Dispatcher& dispatcher) {
    // The strings are the names callers use, so renaming a handler is free but renaming a command
    // breaks its callers.
    dispatcher.add_async<DrawingTemplateListArgs>("list_drawing_templates", list_templates);
    dispatcher.add_async<DrawingTemplateSaveArgs>("save_drawing_template", save_template);
    dispatcher.add_async<DrawingTemplateDeleteArgs>("delete_drawing_template", delete_template);
    dispatcher.add_async<ImageSaveArgs>("save_drawing_image", save_image);
    dispatcher.add_async<ImageLoadArgs>("load_drawing_image", load_image);
}

} // namespace nuvor_desktop
