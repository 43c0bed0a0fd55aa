#pragma once
// How the web processes paint the window's pages. WebKit paints through GL by default; where GL
// can only be Mesa's software rasterizer (no GPU render node: virtual machines without 3D, virtual
// and remote displays) its painting threads and its compositor use that rasterizer at once, and
// now and then one of them crashes in it, and the page dies with its web process. There
// the pages are painted on the CPU instead, which is also faster than GL emulated on the CPU, and
// the window's view draws them without composited layers (each layer would be another software
// GL pass for every frame the page changes).

#include <filesystem>

namespace kestrova::app {

// The variable WebKit's web processes read for CPU painting.
inline constexpr const char* CPU_PAINTING_VARIABLE = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// True when GL can only be software: no render node ("renderD…") among the DRM devices in `dri`
// (/dev/dri), or `always_software` (LIBGL_ALWAYS_SOFTWARE, may be null) asks for software as Mesa
// reads it ("1", "true", "yes", "y").
bool gl_is_software(const std::filesystem::path& dri, const char* always_software);

// Run before any thread or web process starts: sets CPU_PAINTING_VARIABLE to "1" for the web
// processes when GL is software and the variable is not set already (a choice made by whoever
// started the program stands). Returns whether it set it.
bool choose_web_painting(const std::filesystem::path& dri = "/dev/dri");

}  // namespace kestrova::app
