/*
 * Manages the pairing code, the invitation window and the authorization to replace a paired phone,
 * all as fields of the core. Renewal and refresh both draw through rotate_pairing_code, so a
 * failed draw ends in the same locked state everywhere. The invitation window takes its end from
 * the code, so a code is renewed before a window is set.
 */
#include "native_receiver/pairing/pairing_credentials.hpp"

#include <vector>

#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/core/pairing_code.hpp"
#include "native_receiver/pairing/pairing_info.hpp"

namespace kestrova::native_receiver::pairing {

void drop_pairing_credentials(NativeReceiverCore& core) {
    core.pairing_code.clear();
    core.rebind_authorized_device_id.reset();
    core.pairing_invitation_expires_at.reset();
    // Zero always counts as expired, so the next renewal check tries a new draw, which is the way
    // out of the locked state.
    core.pairing_code_expires_at = 0;
    core.pairing_locked = true;
}

Status rotate_pairing_code(NativeReceiverCore& core) {
    auto code = new_pairing_code(core.pairing_code);
    if (!code) {
        drop_pairing_credentials(core);
        return fail(std::move(code.error()));
    }
    core.set_new_pairing_code(std::move(*code));
    return {};
}

Status renew_expired_pairing_code(NativeReceiverCore& core) {
    // A code expiring at second 1000 is still good at 999 and is replaced at 1000.
    if (now_secs() < core.pairing_code_expires_at) return {};
    return rotate_pairing_code(core);
}

void prune_recent_pairings(NativeReceiverCore& core) {
    const auto now = now_secs();
    std::erase_if(core.recent_pairings, [now](const auto& entry) { return entry.second.expires_at < now; });
}

bool has_paired_phone(const NativeReceiverCore& core) {
    for (const auto& [id, device] : core.devices) {
        if (trim(device.client_device_id) != DESKTOP_DEVICE_ID) return true;
    }
    return false;
}

bool has_pairing_invitation(const NativeReceiverCore& core) {
    return core.pairing_invitation_expires_at && now_secs() < *core.pairing_invitation_expires_at &&
           !core.pairing_locked && !has_paired_phone(core);
}

Status set_pairing_invitation(NativeReceiverCore& core, bool open) {
    if (!open) {
        core.pairing_invitation_expires_at.reset();
        return {};
    }
    // Comes before the lock check, because a successful draw unlocks pairing, and before the
    // window is set, because the window copies the code's expiry.
    if (auto renewed = renew_expired_pairing_code(core); !renewed) return renewed;
    if (core.pairing_locked || has_paired_phone(core)) {
        core.pairing_invitation_expires_at.reset();
    } else {
        core.pairing_invitation_expires_at = core.pairing_code_expires_at;
    }
    return {};
}

Result<nlohmann::json> refresh_pairing_credentials(NativeReceiverCore& core) {
    std::vector<std::string> phones;
    for (const auto& [id, device] : core.devices) {
        if (trim(device.client_device_id) != DESKTOP_DEVICE_ID) phones.push_back(device.client_device_id);
    }
    if (auto rotated = rotate_pairing_code(core); !rotated) return fail(std::move(rotated.error()));
    // Must follow the rotation, which clears this authorization. With two phones it would be
    // unclear which one is being replaced, so none is authorized.
    if (phones.size() == 1) core.rebind_authorized_device_id = phones.front();
    // Tests only whether a window is set, not whether it has run out, so one that has ended is
    // also reopened, now ending with the new code. With a phone paired, the call clears it
    // instead.
    if (core.pairing_invitation_expires_at) {
        if (auto opened = set_pairing_invitation(core, true); !opened) return fail(std::move(opened.error()));
    }
    core.append_log("pairing credentials refreshed from Kestrova Desktop");
    return pairing_info(core, /*include_code=*/true, /*include_owner=*/true, DISCOVERY_MODE_DESKTOP);
}

}  // namespace kestrova::native_receiver::pairing
