#pragma once

// The user's drawings, drawing templates and images as the interface reads and changes them.
//
// Drawings: list_drawings reads a symbol's drawings; upsert_drawing, upsert_drawings_batch,
// reorder_drawings, delete_drawing and clear_symbol_drawings change them. The changes run one at
// a time under AppState's drawing write lock, each from before its store call until after it
// has announced the change as "DrawingCommitted" on the sync bus (one event per symbol); the
// store's revisions settle edits from several windows. A failed change announces nothing.
//
// Templates and images: list_drawing_templates, save_drawing_template and
// delete_drawing_template (a change is announced to every window as the app-wide event
// "drawing-templates-changed"); save_drawing_image takes the image as a raw body with the
// headers "x-asset-key" and "x-mime-type"; load_drawing_image answers one type-code byte
// (0 png, 1 jpeg, 2 webp) and the bytes, or nothing.
//
// Every store call runs on the runtime's blocking pool.

#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// The minimum age of an image that no drawing names before a deletion prunes it: an image the
// interface has just uploaded for a drawing not yet saved survives.
inline constexpr std::int64_t kDrawingImagePruneAgeMs = 600000;

// The app-wide event of a changed drawing template; its payload is null.
inline constexpr std::string_view kDrawingTemplatesChangedEvent = "drawing-templates-changed";

// Registers the six drawing commands; their handlers read the registered AppState.
void register_drawing_commands(Dispatcher& dispatcher);

// Registers the five template and image commands; their handlers read the registered AppState
// and, to announce template changes, the application handle.
void register_drawing_asset_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
