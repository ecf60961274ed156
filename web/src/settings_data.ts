import type { DashboardStatus } from './types';

export interface PreferenceKey {
  key: string;
  fallback: string;
}

// The five preferences, in the order the view loads them, with the text a key
// without a value shows.
export const PREFERENCES: readonly PreferenceKey[] = [
  { key: 'default_protocol', fallback: 'local' },
  { key: 'max_concurrent', fallback: '3' },
  { key: 'bandwidth_limit', fallback: '0' },
  { key: 'retry_count', fallback: '3' },
  { key: 'auto_start', fallback: 'false' },
];

export function fallbackOf(key: string): string {
  return PREFERENCES.find((p) => p.key === key)?.fallback ?? '';
}

export const API_KEY_MARKER = '********';

// The register button is offered only where a registration can be asked for:
// the connection ticked on, no key stored yet (or the status not loaded), and
// a URL entered.
export function showRegisterButton(formEnabled: boolean, status: DashboardStatus | null, formUrl: string): boolean {
  return formEnabled && !(status?.has_api_key ?? false) && formUrl !== '';
}

// A stored flag reads as ticked the way the program reads its boolean
// settings: "1", or "true" in any letter case.
export function isTicked(text: string): boolean {
  return text === '1' || text.toLowerCase() === 'true';
}
