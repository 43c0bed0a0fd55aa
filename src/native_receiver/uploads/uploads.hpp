#pragma once
// Uploads: a paired phone sends a manifest, the bytes of each file in chunks at exact offsets,
// and a finish that verifies and commits the file into its archive folder.
//
// The core (NativeReceiverCore) holds the state; this library holds the operations on it, as
// free functions taking the core first. The operations that belong to the core are named as
// core operations elsewhere; here they are:
//
//     NativeReceiverCore::prepare_upload_manifest      uploads::prepare_upload_manifest(core, manifest, device)
//     NativeReceiverCore::create_upload                uploads::create_upload(core, manifest, device)
//     NativeReceiverCore::storage_capacity_snapshot    uploads::storage_capacity_snapshot(core, new_bytes)
//     NativeReceiverCore::upload_for_device            uploads::upload_for_device(core, upload, device)
//     NativeReceiverCore::resource_for_upload_mut      uploads::resource_for_upload_mut(core, upload, resource)
//     NativeReceiverCore::commit_chunk_write_with_orphan_cleanup
//                                                      uploads::commit_chunk_write_with_orphan_cleanup(core, plan)
//     NativeReceiverCore::commit_finish_resource       uploads::commit_finish_resource(core, plan, ms)
//     NativeReceiverCore::fail_finish_resource         uploads::fail_finish_resource(core, plan, error)
//     NativeReceiverCore::upload_status                uploads::upload_status(core, upload, device)
//
// Every one of them runs with the core mutex held by its caller. The chunk and finish routes
// (route_chunk_request, route_finish_request) take the lock themselves, only for short checks
// and commits: chunk data is written and files are hashed outside it.

#include "native_receiver/uploads/archive_placement.hpp"
#include "native_receiver/uploads/chunk_file.hpp"
#include "native_receiver/uploads/chunk_stream.hpp"
#include "native_receiver/uploads/chunk_upload.hpp"
#include "native_receiver/uploads/create_upload.hpp"
#include "native_receiver/uploads/finish_resource.hpp"
#include "native_receiver/uploads/manifest_fields.hpp"
#include "native_receiver/uploads/storage_capacity.hpp"
#include "native_receiver/uploads/upload_constants.hpp"
#include "native_receiver/uploads/upload_lookup.hpp"
#include "native_receiver/uploads/upload_manifest.hpp"
#include "native_receiver/uploads/upload_routes.hpp"
#include "native_receiver/uploads/upload_status.hpp"
