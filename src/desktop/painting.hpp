#pragma once
// How WebKit paints the page. It paints with GL by default; where GL is Mesa's software
// rasteriser (a machine without a GPU render device, as a server under Xvfb is, or one told to
// use software GL), that is slower than WebKit's own painting on the CPU and holds more memory:
// the first frame of a view drawing kinds it has not drawn before waits for shaders compiled on
// the CPU. There the program asks WebKit to paint on the CPU, unless the user chose already.
#include <optional>
#include <string>

namespace kestrin::desktop {

// The variable WebKit's web processes read, and the value that makes them paint on the CPU.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether GL here would be software: no render device, or LIBGL_ALWAYS_SOFTWARE set to a value
// that Mesa takes as true.
[[nodiscard]] bool gl_is_software(bool has_render_node,
                                  const std::optional<std::string>& libgl_always_software);

// Sets kCpuPaintingVariable to 1 for the web processes when GL here is software and the variable
// is not set already; true when it did. Before the program starts a thread.
bool choose_painting();

}  // namespace kestrin::desktop
