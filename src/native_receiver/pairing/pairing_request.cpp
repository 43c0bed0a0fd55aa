/*
 * Turns one pairing request into a bearer token, a stored device record and a fresh pairing code.
 * pair_device_from_source checks the request and gathers its accepted values in a PairingAttempt.
 * A code other than the current one goes to answer_other_code, which repeats an earlier answer or
 * counts a failure. With the right code, whatever can fail is prepared first, then memory is
 * changed, and the result is saved or rolled back. The counters, the lock, the current code and
 * the replay records live in the core and so link one request to the next.
 */
#include "native_receiver/pairing/pairing_request.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "common/identifiers.hpp"
#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/core/device_info.hpp"
#include "native_receiver/core/pairing_code.hpp"
#include "native_receiver/pairing/pairing_credentials.hpp"
#include "native_receiver/pairing/pairing_digest.hpp"
#include "native_receiver/pairing/pairing_info.hpp"

namespace kestrova::native_receiver::pairing {
namespace {

constexpr std::string_view PAYLOAD_INVALID = "pairing_payload_invalid";
constexpr std::string_view RATE_LIMITED = "pairing_rate_limited";
constexpr std::string_view CODE_INVALID = "pairing_code_invalid";

HttpError coded(std::uint16_t status, std::string message, std::string_view code) {
    return HttpError{status, std::move(message), std::string(code)};
}

// Shared by the wrong code that reaches the source limit and by the requests refused after it, so
// both get the same answer.
HttpError too_many_attempts() {
    return coded(429, "too many pairing attempts; refresh the pairing code on Kestrova Desktop", RATE_LIMITED);
}

HttpError invalid_code() { return coded(400, "invalid pairing code", CODE_INVALID); }

bool is_port(std::string_view text) {
    if (text.empty()) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes neither a sign nor leading blanks for an unsigned value and reports
    // overflow in `ec`. The end test refuses "80x", the range test 65536; port 0 passes.
    return ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

// A numeric IPv6 zone ("%2"), as a 32-bit number.
bool is_scope_id(std::string_view text) {
    if (text.empty()) return false;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

template <class Count>
Count saturating_increment(Count count) {
    // A plain increment would wrap an 8-bit count from 255 to 0 and so reopen a source that had
    // passed its limit. The sum is an int for such small types, hence the cast.
    return count == std::numeric_limits<Count>::max() ? count : static_cast<Count>(count + 1);
}

// The address of "a.b.c.d:port" or "[v6]:port" (a numeric scope allowed) in its standard form.
std::optional<std::string> socket_address_ip(std::string_view text) {
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:52114"
    // splits into "[::1]" and "52114".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || !is_port(text.substr(colon + 1))) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        // "[fe80::1%2]:5000" becomes "fe80::1". The zone is checked before it is cut off, so a
        // named zone such as "%eth0" makes the whole text no socket address.
        if (const auto percent = host.find('%'); percent != std::string_view::npos) {
            if (!is_scope_id(host.substr(percent + 1))) return std::nullopt;
            host = host.substr(0, percent);
        }
        in6_addr address{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return std::nullopt;
        // Writing the parsed address back gives each address one spelling: "[0:0:0:0:0:0:0:1]:80"
        // and "[::1]:80" both yield "::1" and so share one failure counter.
        if (inet_ntop(AF_INET6, &address, out.data(), out.size()) == nullptr) return std::nullopt;
        return std::string(out.data());
    }
    in_addr address{};
    // Catches a bare IPv6 address. "::1" splits into host ":" and port "1", and is refused here
    // instead of losing its last group.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    if (inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return std::nullopt;
    if (inet_ntop(AF_INET, &address, out.data(), out.size()) == nullptr) return std::nullopt;
    return std::string(out.data());
}

std::string text_member(const nlohmann::json& body, std::string_view key) {
    if (!body.is_object()) return {};
    const auto found = body.find(key);
    // A member of another type counts as missing, so a code sent as the number 123456 reads as an
    // empty text.
    if (found == body.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// Adds the record's name to the earlier names unless it is blank or the name now in use.
void add_earlier_name(std::vector<std::string>& names, const NativeDevice& record, std::string_view new_name) {
    if (const auto old = trim(record.client_device_name); !old.empty() && old != new_name) {
        push_unique_text(names, old);
    }
}

// A request that passed the checks before the code is compared.
struct PairingAttempt {
    std::string id;  // the accepted client device id
    // Trimmed; empty when the request gave no text for it.
    std::string code;
    std::string name;
    std::optional<nlohmann::json> device_info;  // reduced
    // The key into pairing_failures_by_source, as pairing_source returns it.
    std::string source;
    std::string code_digest;
    std::string request_digest;
};

// The copy of the request that the request digest covers: the values as they are used.
nlohmann::json normalized_request(const nlohmann::json& body, const PairingAttempt& attempt) {
    // Starting from the whole body keeps members this code does not know, so a change in one of
    // them also changes the digest. The body must be an object, which the identifier check of
    // pair_device_from_source has established.
    nlohmann::json normalized = body;
    normalized["pairing_code"] = attempt.code;
    normalized["client_device_id"] = attempt.id;
    normalized["client_device_name"] = attempt.name;
    if (attempt.device_info) {
        normalized["device_info"] = *attempt.device_info;
    } else {
        // Device info that was reduced to nothing is removed, so such a request has the same
        // digest as one that never sent the member.
        normalized.erase("device_info");
    }
    return normalized;
}

// A code other than the current one: the retry of a pairing that succeeded, or a failure to
// count against the source and the total.
HttpResult<nlohmann::json> answer_other_code(NativeReceiverCore& core, const PairingAttempt& attempt) {
    const std::string& id = attempt.id;
    // A successful pairing replaces the code, so its retry arrives here with the old one. A record
    // made at second 1000 expires at 1060: a retry at 1060 is still answered, one at 1061 counts
    // as a wrong code. The caller tests the lock and the source limit earlier, so these refuse a
    // retry too.
    if (const auto recent = core.recent_pairings.find(id); recent != core.recent_pairings.end() &&
                                                           recent->second.code_digest == attempt.code_digest &&
                                                           recent->second.expires_at >= now_secs()) {
        if (recent->second.request_digest == attempt.request_digest) {
            core.append_log(fmt::format("pair_device_replay client_device_id={} result=accepted", id));
            // The stored answer carries the token of the first one; no second token is drawn and
            // no counter moves.
            return recent->second.response;
        }
        core.append_log(
            fmt::format("pair_device_replay client_device_id={} result=rejected reason=request_payload_changed", id));
        // The old code came with other content. The answer is that of a wrong code, but no failure
        // is counted.
        return http_fail(invalid_code());
    }

    prune_recent_pairings(core);
    // The subscript creates a counter at zero for a source seen for the first time.
    auto& source_failures = core.pairing_failures_by_source[attempt.source];
    source_failures = saturating_increment(source_failures);
    const std::uint8_t source_count = source_failures;
    core.pairing_failure_count = saturating_increment(core.pairing_failure_count);
    core.append_log(fmt::format("pair_device_failed client_device_id={} source={} reason=invalid_pairing_code "
                                "source_failures={} total_failures={}",
                                id, attempt.source, source_count, core.pairing_failure_count));
    // The total is judged before the source. With 5 failures from one source, 5 from a second and
    // 2 from a third, the twelfth rotates the code and locks pairing, although the third source is
    // far below its own limit.
    if (core.pairing_failure_count >= PAIRING_GLOBAL_FAILURE_LIMIT) {
        if (auto rotated = rotate_pairing_code(core); !rotated) {
            return http_fail(HttpError::internal(std::move(rotated.error())));
        }
        // Set after the rotation, so the lock holds whatever the rotation does to it. If the
        // rotation fails, the function has already returned.
        core.pairing_locked = true;
        core.append_log(fmt::format("pairing_credentials_invalidated reason=global_failure_limit limit={}",
                                    PAIRING_GLOBAL_FAILURE_LIMIT));
        return http_fail(coded(429, "pairing code invalidated after too many attempts; refresh it on Kestrova Desktop",
                               "pairing_credentials_invalidated"));
    }
    // The fifth wrong code of a source already gets 429; the four before it get 400, unless the
    // total limit was reached.
    if (source_count >= PAIRING_SOURCE_FAILURE_LIMIT) return http_fail(too_many_attempts());
    return http_fail(invalid_code());
}

// The phone being replaced hands its names, uploads and cleanup events to the new one and
// loses its record, tokens, activity and replay record.
void take_over_device(NativeReceiverCore& core, const std::string& old_id, const PairingAttempt& attempt,
                      std::vector<std::string>& earlier_names) {
    core.append_log(fmt::format("pair_device_rebinding_device old_client_device_id={} new_client_device_id={} "
                                "authorization=desktop_refreshed_pairing_code",
                                old_id, attempt.id));
    // extract takes the record out of the map but keeps it alive in the handle, so its names can
    // still be read. The old phone's earlier names come first, then its last name.
    if (auto old = core.devices.extract(old_id)) {
        for (const auto& earlier : old.mapped().previous_device_names) push_unique_text(earlier_names, earlier);
        add_earlier_name(earlier_names, old.mapped(), attempt.name);
    }
    std::erase_if(core.token_hashes, [&](const auto& entry) { return entry.second == old_id; });
    // Only the owner's id is rewritten. The uploads keep their keys, and the cleanup events keep
    // the device name they were reported under.
    for (auto& [upload_id, upload] : core.uploads) {
        if (upload.device_id == old_id) upload.device_id = attempt.id;
    }
    for (auto& event : core.cleanup_events) {
        if (event.device_id == old_id) event.device_id = attempt.id;
    }
    core.device_activity.erase(old_id);
    core.recent_pairings.erase(old_id);
}

// The same object goes to the phone and into the replay record, so a field added here appears in
// both. `device_info` is the reduced form, not what the phone sent.
nlohmann::json pairing_reply(const NativeReceiverCore& core, const std::string& token, const PairingAttempt& attempt,
                             const std::string& paired_at) {
    nlohmann::json reply = nlohmann::json::object();
    reply["auth_token"] = token;
    reply["backup_space_id"] = core.backup_space_id ? nlohmann::json(*core.backup_space_id) : nlohmann::json(nullptr);
    reply["backup_space_name"] = core.backup_space_name;
    reply["base_url"] = core.base_url;
    reply["client_device_id"] = attempt.id;
    reply["desktop_name"] = core.desktop_name;
    reply["device_info"] = attempt.device_info ? *attempt.device_info : nlohmann::json(nullptr);
    reply["paired_at"] = paired_at;
    reply["protocol_version"] = PAIRING_PROTOCOL_VERSION;
    reply["receiver_id"] = core.receiver_id;
    reply["receiver_name"] = core.receiver_name;
    reply["storage_layout"] = STORAGE_LAYOUT;
    reply["storage_path_pattern"] = core.storage_path_pattern();
    reply["tls_public_key_sha256"] = core.tls_public_key_sha256;
    return reply;
}

}  // namespace

std::string pairing_source(std::string_view peer) {
    const std::string_view trimmed = trim(peer);
    if (auto ip = socket_address_ip(trimmed)) return std::move(*ip);
    if (trimmed.empty()) return "unknown";
    return std::string(trimmed);
}

HttpResult<nlohmann::json> pair_device_from_source(NativeReceiverCore& core, const nlohmann::json& body,
                                                   std::string_view peer) {
    PairingAttempt attempt;
    const nlohmann::json* id_value = nullptr;
    if (body.is_object()) {
        if (const auto found = body.find("client_device_id"); found != body.end()) id_value = &*found;
    }
    // A body that is not an object leaves the pointer null and ends here, so the later steps can
    // rely on an object.
    if (id_value == nullptr || !id_value->is_string() || trim(id_value->get_ref<const std::string&>()).empty()) {
        return http_fail(coded(400, "client_device_id must be a non-empty string", PAYLOAD_INVALID));
    }
    auto accepted = safe_identifier(trim(id_value->get_ref<const std::string&>()), "client_device_id");
    if (!accepted) return http_fail(coded(400, "client_device_id is invalid", PAYLOAD_INVALID));
    attempt.id = std::move(*accepted);
    const std::string& id = attempt.id;

    // Comes before the comparison, so a code past its expiry can no longer pair a phone, even if
    // it is the one the core still holds.
    if (auto renewed = renew_expired_pairing_code(core); !renewed) {
        return http_fail(HttpError::internal(std::move(renewed.error())));
    }
    attempt.code = std::string(trim(text_member(body, "pairing_code")));

    // The one-phone check below and paired_phone skip the desktop's id, so a phone stored under it
    // would escape both.
    if (is_desktop_device_id(id)) {
        return http_fail(coded(400, "client device id is reserved for the local Desktop session",
                               "client_device_id_reserved"));
    }
    if (core.pairing_locked) {
        core.append_log(fmt::format("pair_device_failed client_device_id={} reason=pairing_abuse_locked", id));
        return http_fail(coded(429, "pairing is temporarily locked; refresh the pairing code on Kestrova Desktop",
                               RATE_LIMITED));
    }
    attempt.source = pairing_source(peer);
    // Looks up without creating an entry, so a source gets a counter only with its first wrong
    // code.
    if (const auto found = core.pairing_failures_by_source.find(attempt.source);
        found != core.pairing_failures_by_source.end() && found->second >= PAIRING_SOURCE_FAILURE_LIMIT) {
        core.append_log(fmt::format("pair_device_failed client_device_id={} source={} reason=pairing_rate_limited", id,
                                    attempt.source));
        return http_fail(too_many_attempts());
    }

    attempt.name = std::string(trim(text_member(body, "client_device_name")));
    if (attempt.name.empty()) attempt.name = DEFAULT_CLIENT_DEVICE_NAME;
    if (body.is_object()) {
        if (const auto found = body.find("device_info"); found != body.end()) attempt.device_info = *found;
    }
    attempt.device_info = normalized_device_info(attempt.device_info);
    // Both digests are needed on either path: answer_other_code compares them with a replay
    // record, and a successful pairing stores them in one. They cover the trimmed and defaulted
    // values, so a blank name and a missing one count as the same request.
    attempt.code_digest = pairing_code_digest(core.pairing_digest_key, attempt.code);
    attempt.request_digest = pairing_request_digest(core.pairing_digest_key, normalized_request(body, attempt));

    // Logs the length of the code, not the code itself.
    core.append_log(fmt::format(
        "pair_device_start client_device_id={} client_device_name={} device_model={} system={} code_len={} "
        "backup_space={}",
        id, attempt.name, device_info_text(attempt.device_info, "model").value_or("unknown"),
        device_system_label(attempt.device_info).value_or("unknown"), attempt.code.size(), core.backup_space_name));

    if (attempt.code != core.pairing_code) return answer_other_code(core, attempt);

    // The code is right. One phone per backup space, unless the desktop authorized replacing it.
    std::optional<std::string> rebind;
    // Replacing applies only if the authorized phone is still stored and is not the one asking;
    // that phone pairing again needs no takeover. The id is copied because the takeover removes
    // its record.
    if (core.rebind_authorized_device_id && *core.rebind_authorized_device_id != id &&
        core.devices.contains(*core.rebind_authorized_device_id)) {
        rebind = core.rebind_authorized_device_id;
    }
    // With "a" authorized and "b" asking, both are passed over, but a third phone "c" still blocks
    // the pairing. A refusal here counts no failure and leaves the code in force.
    for (const auto& [key, record] : core.devices) {
        const auto& other = record.client_device_id;
        if (other != id && other != DESKTOP_DEVICE_ID && (!rebind || other != *rebind)) {
            core.append_log(
                fmt::format("pair_device_failed client_device_id={} reason=backup_space_already_bound", id));
            return http_fail(coded(400, "this backup directory is already bound to another iOS device",
                                   "backup_space_already_bound"));
        }
    }

    // Everything that can fail before the change, so that a failure here changes nothing.
    auto token = random_token();
    if (!token) return http_fail(HttpError::internal(std::move(token.error())));
    auto next_code = new_pairing_code(core.pairing_code);
    if (!next_code) return http_fail(HttpError::internal(std::move(next_code.error())));
    auto disk = core.persistence_snapshot();
    if (!disk) return http_fail(HttpError::internal(std::move(disk.error())));

    // Taken before the prune, the first change. A later snapshot would bring parts of the new
    // pairing back in a rollback.
    auto memory = core.mutation_snapshot();
    prune_recent_pairings(core);
    const std::string now = iso8601_now();

    std::vector<std::string> earlier_names;
    // The names are copied out now because insert_or_assign below overwrites this record. With
    // earlier names "A", current name "B" and new name "C", the list becomes "A", "B".
    if (const auto found = core.devices.find(id); found != core.devices.end()) {
        earlier_names = found->second.previous_device_names;
        add_earlier_name(earlier_names, found->second, attempt.name);
    }
    // Has to run before the new record is built, since it adds the old phone's names to the list
    // that is moved into it.
    if (rebind) take_over_device(core, *rebind, attempt, earlier_names);
    // A phone that pairs again loses its earlier tokens (and its folder grant with the record).
    std::erase_if(core.token_hashes, [&](const auto& entry) { return entry.second == id; });

    NativeDevice device;
    device.client_device_id = id;
    device.client_device_name = attempt.name;
    device.device_info = attempt.device_info;
    device.previous_device_names = std::move(earlier_names);
    device.paired_at = now;
    device.last_seen_at = now;
    // Replaces the record as a whole, so a field not set above starts from its default.
    core.devices.insert_or_assign(id, std::move(device));
    core.token_hashes.insert_or_assign(token_hash(*token), id);
    // A steady clock, so a change of the system time does not distort the measured inactivity.
    core.device_activity.insert_or_assign(id, std::chrono::steady_clock::now());

    nlohmann::json reply = pairing_reply(core, *token, attempt, now);
    // Stores a copy of the reply; the original is returned at the end.
    core.recent_pairings.insert_or_assign(id, NativeRecentPairing{attempt.code_digest, attempt.request_digest, reply,
                                                                  now_secs() + PAIRING_REPLAY_WINDOW_SECS});
    // Uses up the code: a second phone that sends it no longer matches.
    core.set_new_pairing_code(std::move(*next_code));

    core.rebuild_status_ledger();
    // Memory already holds the new pairing at this point. When saving fails, both snapshots are
    // handed over for the rollback and the phone gets an error instead of the token.
    if (auto saved = core.save(); !saved) {
        return http_fail(HttpError::internal(
            core.restore_failed_mutation(std::move(memory), std::move(*disk), std::move(saved.error()))));
    }
    // Closed only after the save, so a failed pairing does not end the invitation at this step.
    core.pairing_invitation_expires_at.reset();
    core.append_log(fmt::format("pair_device_success client_device_id={} backup_space={} "
                                "storage_layout=backup_space_root_by_media_date paired_at={}",
                                id, core.backup_space_name, now));
    return reply;
}

}  // namespace kestrova::native_receiver::pairing
