// kestrova-advertise-probe: registers one LAN advertisement the way a receiver does and
// reports what happens, one line per fact on stdout, so a test can drive DNS-SD against a
// real avahi-daemon.
//
//   kestrova-advertise-probe publish BASE_URL PORT FINGERPRINT [FIRST_EVENT_TIMEOUT_MS]
//       "instance: <name>" (when advertisable), then "log: <line>" for every receiver log line
//       and "event: <line>" for every registration result. Keeps polling; SIGUSR1 drops the
//       registration ("registration: dropped") and goes on running, SIGTERM or SIGINT ends
//       the probe after dropping it, and so does a lifetime of 90 s, lest a forgotten probe
//       linger. "registration: none" when nothing was registered; the probe then exits at once.
//   kestrova-advertise-probe hostname
//       "hostname: <name>" or "hostname: none".

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <time.h>

#include "lan_discovery/advertisement_log.hpp"
#include "lan_discovery/announcement.hpp"
#include "lan_discovery/bonjour_hostname.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t drop_requested = 0;

void on_stop(int) { stop_requested = 1; }
void on_drop(int) { drop_requested = 1; }

void say(std::string_view what, std::string_view text) {
    std::printf("%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
}

void sleep_ms(long ms) {
    timespec delay{ms / 1000, (ms % 1000) * 1'000'000L};
    ::nanosleep(&delay, nullptr);
}

int usage() {
    std::fprintf(stderr,
                 "usage: kestrova-advertise-probe publish BASE_URL PORT FINGERPRINT "
                 "[FIRST_EVENT_TIMEOUT_MS]\n       kestrova-advertise-probe hostname\n");
    return 2;
}

int publish(int argc, char** argv) {
    if (argc < 5) return usage();
    const std::string base_url = argv[2];
    char* end = nullptr;
    const unsigned long port = std::strtoul(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || port > 65535) return usage();
    const std::string fingerprint = argv[4];
    const long first_event_timeout_ms = argc > 5 ? std::strtol(argv[5], nullptr, 10) : 10'000;

    std::signal(SIGTERM, on_stop);
    std::signal(SIGINT, on_stop);
    std::signal(SIGUSR1, on_drop);

    namespace lan = kestrova::lan_discovery;
    const auto log = [](std::string_view line) { say("log", line); };
    if (const auto announcement = lan::announcement_for(base_url, static_cast<std::uint16_t>(port),
                                                        fingerprint,
                                                        lan::ADVERTISED_PROTOCOL_VERSION)) {
        say("instance", announcement->instance_name);
    }
    std::optional<lan::LanAdvertisement> registration =
        lan::publish_lan_advertisement(base_url, static_cast<std::uint16_t>(port), fingerprint, log);
    if (!registration) {
        say("registration", "none");
        return 0;
    }
    say("registration", "held");

    long waited_ms = 0;
    bool first_event_seen = false;
    constexpr long lifetime_ms = 90'000;
    while (stop_requested == 0 && waited_ms < lifetime_ms) {
        if (drop_requested != 0 && registration) {
            registration.reset();
            say("registration", "dropped");
        }
        if (registration) {
            // The receiver's poll, with the event line shown apart from other log lines.
            lan::poll_lan_advertisement(registration, [&](std::string_view line) {
                first_event_seen = true;
                say("event", line);
            });
            if (!registration) say("registration", "dropped");
        }
        if (!first_event_seen && waited_ms >= first_event_timeout_ms) {
            say("event", "none in time");
            first_event_seen = true;
        }
        sleep_ms(50);
        waited_ms += 50;
    }
    registration.reset();
    say("probe", "stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "publish") return publish(argc, argv);
    if (command == "hostname") {
        const auto name = kestrova::lan_discovery::bonjour_hostname();
        say("hostname", name ? *name : "none");
        return 0;
    }
    return usage();
}
