// Records as the program writes them, every key present.
import type { DashboardStatus, Job, TransferRecord } from '../../src/types';

export function transfer(over: Partial<TransferRecord> & { id: string }): TransferRecord {
  return {
    source: `/data/${over.id}.bin`,
    destination: `/backup/${over.id}.bin`,
    protocol: 'local',
    status: 'queued',
    bytes_total: 0,
    bytes_transferred: 0,
    created_at: new Date().toISOString(),
    started_at: null,
    completed_at: null,
    error_message: null,
    checksum: null,
    retry_count: 0,
    encryption_enabled: false,
    max_bandwidth_mbps: 0,
    chunk_size: 10485760,
    checkpoint_offset: null,
    ...over,
  };
}

export function job(over: Partial<Job> & { id: string }): Job {
  return {
    name: `Job ${over.id}`,
    schedule: '0 2 * * *',
    source: `/data/${over.id}`,
    destination: `/backup/${over.id}`,
    protocol: 'local',
    enabled: true,
    created_at: '2026-03-01T09:30:00Z',
    last_run_at: null,
    next_run_at: null,
    server_job_id: null,
    max_retries: 3,
    retry_backoff_ms: 1000,
    encryption_enabled: false,
    max_bandwidth_mbps: 0,
    hooks: null,
    exclude_patterns: null,
    host: null,
    port: null,
    username: null,
    password: null,
    private_key_path: null,
    compression: null,
    compression_level: null,
    ...over,
  };
}

export function dashboard(over: Partial<DashboardStatus> = {}): DashboardStatus {
  return { url: '', has_api_key: false, enabled: false, is_registered: false, ...over };
}
