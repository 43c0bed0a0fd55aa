/*
 * Holds a process-wide map behind one lock and answers from it which address a request goes to.
 * Recording and lookup strip trailing slashes from the key in the same way, so a URL ending in
 * "//" and the same URL without them meet in one entry.
 */
#include "desktop/receivers/receiver_control_urls.hpp"

#include <map>
#include <optional>

#include "common/poisonable.hpp"

namespace kestrova::desktop {
namespace {

using ControlUrls = Poisonable<std::map<std::string, std::string, std::less<>>>;

ControlUrls& receiver_control_urls() {
    // Never destroyed: receivers may still be remembered by threads running at exit.
    static auto* registry = new ControlUrls();
    return *registry;
}

}  // namespace

std::string_view without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

void remember_receiver_control_url(std::string_view receiver_url, std::string_view control_url) {
    auto registry = receiver_control_urls().lock();
    if (!registry) return;
    (**registry).insert_or_assign(std::string(without_trailing_slashes(receiver_url)),
                                  std::string(without_trailing_slashes(control_url)));
}

std::vector<std::string> receiver_request_base_urls(std::string_view base_url) {
    // Copied out while the lock is held, so no reference into the map outlives the lock; another
    // thread may overwrite the entry right after.
    std::optional<std::string> control_url;
    {
        auto registry = receiver_control_urls().lock();
        // A poisoned registry counts as one without an entry, and the request goes to the base
        // URL.
        if (registry) {
            const auto found = (**registry).find(without_trailing_slashes(base_url));
            if (found != (**registry).end()) control_url = found->second;
        }
    }
    return {control_url ? std::move(*control_url) : std::string(base_url)};
}

}  // namespace kestrova::desktop
