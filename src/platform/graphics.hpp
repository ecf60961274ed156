#pragma once
// What the machine offers for drawing.
#include <filesystem>

namespace kestrin::platform {

// Whether `dri` holds a GPU render device (a DRM render node, renderD*). Without one, GL is
// Mesa's software rasteriser.
[[nodiscard]] bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace kestrin::platform
