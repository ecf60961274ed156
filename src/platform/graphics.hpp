#pragma once
// What the machine offers for drawing, and how WebKit is asked to paint the page. It paints with
// GL by default; where GL is Mesa's software rasteriser (a machine without a GPU render device, as
// a server under Xvfb is, or one told to use software GL), that is slower than WebKit's own
// painting on the CPU and holds more memory: the first frame of a view drawing kinds it has not
// drawn before waits for shaders compiled on the CPU. There the program asks WebKit's processes
// to paint on the CPU, unless the user chose already.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrin::platform {

// The variable WebKit's web processes read, and the value that makes them paint on the CPU.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether `dri` holds a GPU render device (a DRM render node, renderD*). Without one, GL is
// Mesa's software rasteriser.
[[nodiscard]] bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

// Whether GL here would be software: no render device, or LIBGL_ALWAYS_SOFTWARE set to a value
// that Mesa takes as true.
[[nodiscard]] bool gl_is_software(bool has_render_node,
                                  const std::optional<std::string>& libgl_always_software);

// Sets kCpuPaintingVariable to 1 as the program's own variable (set_own_env_unless_set: WebKit's
// processes inherit it, the program's own children do not) when GL here is software and the
// variable is not set already; true when it did. The first thing the desktop program does, before
// anything can start a thread; the error says why it was not set.
[[nodiscard]] std::expected<bool, std::string> choose_cpu_painting();

}  // namespace kestrin::platform
