/*
 * Decides whether WebKit should paint on the CPU. No DRM render node, or a LIBGL_ALWAYS_SOFTWARE
 * value other than the few false ones, means software GL. Only then, and only when the user has
 * not set it, is the painting variable set.
 */
#include "platform/graphics.hpp"

#include <system_error>

#include "platform/environment.hpp"

namespace kestrin::platform {

bool has_gpu_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    // A missing or unreadable folder, or an error mid-scan, ends the loop and counts as no render
    // node.
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

bool gl_is_software(bool has_render_node, const std::optional<std::string>& libgl_always_software) {
    if (!has_render_node) return true;
    if (!libgl_always_software) return false;
    const std::string& v = *libgl_always_software;
    // So "1", "yes" or "off" all mean software.
    return !(v.empty() || v == "0" || v == "false" || v == "FALSE" || v == "no");
}

std::expected<bool, std::string> choose_cpu_painting() {
    if (env_var(kCpuPaintingVariable)) return false;
    if (!gl_is_software(has_gpu_render_node(), env_var("LIBGL_ALWAYS_SOFTWARE"))) return false;
    return set_own_env_unless_set(kCpuPaintingVariable, "1");
}

}  // namespace kestrin::platform
