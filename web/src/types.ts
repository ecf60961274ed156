// The records and payloads the program answers with, key for key as it
// writes them (snake_case keys, absent values as null).

export type Protocol = 'local' | 'sftp' | 'ftp' | 'ftps';

export const PROTOCOL_CHOICES: ReadonlyArray<{ value: Protocol; label: string }> = [
  { value: 'local', label: 'Local' },
  { value: 'sftp', label: 'SFTP' },
  { value: 'ftp', label: 'FTP' },
  { value: 'ftps', label: 'FTPS' },
];

// A status inside a TransferRecord (the dead-letter state is one word here).
export type TransferStatus = 'queued' | 'running' | 'paused' | 'completed' | 'failed' | 'deadletter';

export interface TransferRecord {
  id: string;
  source: string;
  destination: string;
  protocol: string;
  status: TransferStatus;
  bytes_total: number | null;
  bytes_transferred: number | null;
  created_at: string;
  started_at: string | null;
  completed_at: string | null;
  error_message: string | null;
  checksum: string | null;
  retry_count: number;
  encryption_enabled: boolean;
  max_bandwidth_mbps: number;
  chunk_size: number;
  checkpoint_offset: number | null;
}

// The queue's status inside a progress event (the dead-letter state is written
// with an underscore here).
export type QueueStatus = 'queued' | 'running' | 'paused' | 'completed' | 'failed' | 'dead_letter';

export interface TransferProgressPayload {
  id: string;
  bytes_transferred: number;
  bytes_total: number | null;
  percent: number;
  status: QueueStatus;
}

// Sent with `transfer:complete`, which the page does not subscribe to.
export interface TransferCompletePayload {
  id: string;
  success: boolean;
  error_message: string | null;
  timestamp: string;
}

export interface TransferStats {
  total: number;
  queued: number;
  running: number;
  paused: number;
  completed: number;
  failed: number;
  dead_letter: number;
}

export interface CreateTransferRequest {
  protocol: Protocol;
  source: string;
  destination: string;
}

export interface JobHooks {
  pre_transfer: string | null;
  post_transfer: string | null;
  on_failure: string | null;
}

export interface Job {
  id: string;
  name: string;
  schedule: string;
  source: string;
  destination: string;
  protocol: string;
  enabled: boolean;
  created_at: string;
  last_run_at: string | null;
  next_run_at: string | null;
  server_job_id: string | null;
  max_retries: number;
  retry_backoff_ms: number;
  encryption_enabled: boolean;
  max_bandwidth_mbps: number;
  hooks: JobHooks | null;
  exclude_patterns: string[] | null;
  host: string | null;
  port: number | null;
  username: string | null;
  password: string | null;
  private_key_path: string | null;
  compression: string | null;
  compression_level: string | null;
}

export interface JobRun {
  id: string;
  job_id: string;
  status: string;
  started_at: string;
  completed_at: string | null;
  error_message: string | null;
}

export interface NewJob {
  name: string;
  schedule: string;
  source: string;
  destination: string;
  protocol: Protocol;
}

export interface DashboardStatus {
  url: string;
  has_api_key: boolean;
  enabled: boolean;
  is_registered: boolean;
}

export interface RegistrationResult {
  agent_id: string;
  success: boolean;
}

export interface TelemetryStatus {
  enabled: boolean;
  endpoint: string;
}
