#pragma once

// How the web views draw on this machine. WebKitGTK draws a page's layers and its canvases with
// the graphics card by default; on a machine without one, the graphics library emulates the card
// on the processor, and drawing through that emulation is several times slower than the web
// view's own drawing with the processor (its painting threads). There the program asks for the
// latter.
//
// The page stays composited there all the same. Without compositing (the web view's own
// switches for that, or for its buffer sharing, which turns compositing off with it) the first
// page would start loading some 130-160 ms sooner, since the web context would no longer set up
// the emulated card to find out what it can share. But the page would then paint each panning
// frame of a chart itself, at 12-16 ms of its time against 3-4 ms composited.

#include <filesystem>

namespace nuvor_desktop::gtk {

// The web view's own switch to drawing its layers with the processor, read by its processes.
inline constexpr const char* kProcessorDrawingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether `dri` (the kernel's folder of graphics devices) holds a render node, through which a
// graphics card is drawn on.
bool graphics_device_present(const std::filesystem::path& dri = "/dev/dri");

// Asks the web views to draw with the processor when no graphics device is present, unless the
// user's environment already says how they draw. Sets an environment variable: call it before
// any thread of the program starts.
void choose_drawing_mode(const std::filesystem::path& dri = "/dev/dri");

// Whether the web views draw their layers with the processor; their canvases are then drawn the
// same way, not through the emulated card.
bool drawing_with_processor();

} // namespace nuvor_desktop::gtk
