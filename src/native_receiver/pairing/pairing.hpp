#pragma once
// Pairing and the paired devices of one receiver: how a phone becomes trusted and how that
// trust is withdrawn.
//
// The core (NativeReceiverCore) holds the state; this library holds the operations on it, as
// free functions taking the core first. Every one of them runs with the core mutex held by its
// caller (the route table, the receiver handle, the desktop's commands). The operations that
// belong to the core are named as core operations elsewhere; here they are:
//
//     NativeReceiverCore::rotate_pairing_code            pairing::rotate_pairing_code(core)
//     NativeReceiverCore::prune_recent_pairings          pairing::prune_recent_pairings(core)
//     NativeReceiverCore::has_pairing_invitation         pairing::has_pairing_invitation(core)
//     NativeReceiverCore::set_pairing_invitation         pairing::set_pairing_invitation(core, open)
//     (renewing an expired code)                         pairing::renew_expired_pairing_code(core)
//     (dropping the credentials)                         pairing::drop_pairing_credentials(core)
//     NativeReceiverHandle::refresh_pairing_credentials  pairing::refresh_pairing_credentials(core),
//                                                        the part under the core mutex
//     NativeReceiverCore::pair_device_from_source        pairing::pair_device_from_source(core, body, peer)
//     NativeReceiverCore::pairing_info                   pairing::pairing_info(core, code, owner, mode)
//     NativeReceiverCore::public_pairing_info            pairing::public_pairing_info(core)
//     native_receiver::percent_encode                    pairing::percent_encode(text)
//     NativeReceiverCore::devices_payload                pairing::devices_payload(core)
//     NativeReceiverCore::revoke_device                  pairing::revoke_device(core, target, requester)
//     NativeReceiverCore::revoke_ios_devices             pairing::revoke_ios_devices(core),
//                                                        the part of the handle's revocation under the mutex
//     NativeReceiverCore::detach_unfinished_resources_for_devices
//                                                        pairing::detach_unfinished_resources_for_devices(core, ids)
//     NativeReceiverCore::remove_detached_staging_files  pairing::remove_detached_staging_files(core, removed)
//     NativeReceiverCore::authorize_desktop_session      pairing::authorize_desktop_session(core)
//
// The route handlers among them (pair_device_from_source, pairing_info, public_pairing_info,
// devices_payload, revoke_device) answer with a JSON value or an HttpError. Their rows of the
// route table, with the choice of the pairing view, are the server's (server/pairing_routes.hpp):
// the row type sits above this library.

#include "native_receiver/pairing/desktop_session.hpp"
#include "native_receiver/pairing/device_list.hpp"
#include "native_receiver/pairing/device_revocation.hpp"
#include "native_receiver/pairing/pairing_credentials.hpp"
#include "native_receiver/pairing/pairing_info.hpp"
#include "native_receiver/pairing/pairing_request.hpp"
