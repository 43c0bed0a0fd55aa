/*
 * Decides from the DRM device folder and the environment whether pages are painted on the CPU, and
 * records that choice in the process environment, which child processes inherit.
 */
#include "app/web_painting.hpp"

#include <strings.h>

#include <cstdlib>
#include <system_error>

namespace kestrova::app {

namespace {

bool asks_for_software(const char* value) {
    if (value == nullptr) return false;
    for (const char* yes : {"1", "true", "yes", "y"}) {
        if (::strcasecmp(value, yes) == 0) return true;
    }
    return false;
}

bool has_render_node(const std::filesystem::path& dri) {
    std::error_code error;
    // A folder that is absent or cannot be read yields the end iterator, so it counts as having no
    // render node.
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

}  // namespace

bool gl_is_software(const std::filesystem::path& dri, const char* always_software) {
    return asks_for_software(always_software) || !has_render_node(dri);
}

bool choose_web_painting(const std::filesystem::path& dri) {
    // Presence alone decides: a variable set to "0" or to nothing also stops here.
    if (std::getenv(CPU_PAINTING_VARIABLE) != nullptr) return false;
    if (!gl_is_software(dri, std::getenv("LIBGL_ALWAYS_SOFTWARE"))) return false;
    return ::setenv(CPU_PAINTING_VARIABLE, "1", 0) == 0;
}

}  // namespace kestrova::app
