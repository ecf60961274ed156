/*
 * Chooses CPU painting for WebKit when GL here is software: gl_is_software judges the inputs, and
 * choose_painting reads the environment and sets the variable.
 */
#include "desktop/painting.hpp"

#include "platform/environment.hpp"
#include "platform/graphics.hpp"

namespace kestrin::desktop {

bool gl_is_software(bool has_render_node, const std::optional<std::string>& libgl_always_software) {
    if (!has_render_node) return true;
    if (!libgl_always_software) return false;
    const std::string& v = *libgl_always_software;
    return !(v.empty() || v == "0" || v == "false" || v == "FALSE" || v == "no");
}

bool choose_painting() {
    // Any value already set, even 0, counts as the user's choice and is kept.
    if (platform::env_var(kCpuPaintingVariable)) return false;
    if (!gl_is_software(platform::has_gpu_render_node(), platform::env_var("LIBGL_ALWAYS_SOFTWARE")))
        return false;
    platform::set_env_unless_set(kCpuPaintingVariable, "1");
    return true;
}

}  // namespace kestrin::desktop
