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

export type ManyKind = 'list_transfers' | 'list_jobs';

// Runs in the page: a long list made there (a hash of thousands of records would
// not fit an address), scripted as the command's answer. Record i is made
// i minutes ago, so that the newest-first order is the order made; each sixth
// record shares a status, each fourth a protocol, each seventh transfer failed with a message.
export function installMany([command, count]: readonly [ManyKind, number]): void {
  const statuses = ['queued', 'running', 'paused', 'completed', 'failed', 'deadletter'];
  const protocols = ['local', 'sftp', 'ftp', 'ftps'];
  const now = Date.now();
  const list: unknown[] = [];
  for (let i = 0; i < count; i++) {
    const created_at = new Date(now - i * 60_000).toISOString();
    if (command === 'list_transfers')
      list.push({
        id: `t-${i}`,
        source: `/data/file-${i}.bin`,
        destination: `/backup/file-${i}.bin`,
        protocol: protocols[i % 4],
        status: statuses[i % 6],
        bytes_total: 1048576,
        bytes_transferred: (i * 4096) % 1048576,
        created_at,
        started_at: null,
        completed_at: null,
        error_message: i % 7 === 0 ? `Connection refused by host-${i}` : null,
        checksum: null,
        retry_count: 0,
        encryption_enabled: false,
        max_bandwidth_mbps: 0,
        chunk_size: 10485760,
        checkpoint_offset: null,
      });
    else
      list.push({
        id: `j-${i}`,
        name: `Job ${i}`,
        schedule: '0 2 * * *',
        source: `/data/job-${i}`,
        destination: `/backup/job-${i}`,
        protocol: protocols[i % 4],
        enabled: i % 3 !== 0,
        created_at,
        last_run_at: i % 2 === 0 ? created_at : null,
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
      });
  }
  (window as unknown as { __fake: { replies: Record<string, unknown[]> } }).__fake.replies[command] = [{ value: list }];
}
