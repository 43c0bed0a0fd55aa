// Small records as the native side sends them.
export function space(id, path, name = id) {
  return { id, name, path, created_at: '2024-05-01T10:00:00.000Z', updated_at: '2024-05-01T10:00:00.000Z' }
}

export function storedSettings(spaces = [], extra = {}) {
  return {
    backup_root: spaces[0]?.path ?? '', backup_root_confirmed: spaces.length > 0, backup_spaces: spaces,
    launch_at_login: true, launch_at_login_configured: true, start_receiver_on_open: true,
    keep_receiver_available_from_tray: true, warn_before_sleep_interrupts: true, show_platform_permission_hints: true,
    transfer_parallelism: 6, retry_policy: 'balanced', bandwidth_policy: 'auto', archive_rule: 'yyyy-mm',
    hide_kestrova_metadata: true, diagnostics_retention_days: 1, ...extra,
  }
}

export function localStatus(id, extra = {}) {
  return {
    id, path_exists: true, path_is_directory: true, backup_volume_mismatch: false, backup_volume_unmounted: false,
    receiver_running: true, receiver_url: 'https://192.168.1.20:8765', receiver_port: 8765, receiver_uptime_seconds: 10,
    device_count: 0, device_connected: false, device_id: null, device_last_seen_at: null,
    resource_count: 0, verified_resource_count: 0, verified_bytes: 0, pending_resource_count: 0, uploading_resource_count: 0,
    failed_resource_count: 0, audit_failed_resource_count: 0, received_bytes: 0, total_bytes: 0,
    backup_volume_available_bytes: 1e12, backup_volume_capacity_bytes: 2e12,
    active_resource_bytes_per_second: 0, active_upload_resource_count: 0, active_upload_completed_resource_count: 0,
    active_upload_pending_resource_count: 0, active_upload_uploading_resource_count: 0, active_upload_failed_resource_count: 0,
    active_upload_received_bytes: 0, active_upload_total_bytes: 0, active_upload_bytes_per_second: 0,
    receiver_log_lines: [], active_resources: [], ...extra,
  }
}
