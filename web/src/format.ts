const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

// 1536 -> "1.5 KB", 1048576 -> "1 MB", 1000 -> "1000 B"; past TB the number
// grows in TB. The unit is found by comparing against powers of 1024 rather
// than by a logarithm, which lands just below whole numbers at exact powers.
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  let index = 0;
  while (index < UNITS.length - 1 && bytes >= 1024 ** (index + 1)) index++;
  const value = Math.round((bytes / 1024 ** index) * 100) / 100;
  return `${value} ${UNITS[index]}`;
}

function ago(count: number, unit: string): string {
  return `${count} ${unit}${count === 1 ? '' : 's'} ago`;
}

// How long ago a time was, in words; a month and older gives the date. A time
// the page cannot read is shown as the program sent it.
export function formatAge(time: string, now: Date): string {
  const then = Date.parse(time);
  if (Number.isNaN(then)) return time;
  const seconds = Math.floor((now.getTime() - then) / 1000);
  if (seconds < 60) return 'just now';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return ago(minutes, 'minute');
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return ago(hours, 'hour');
  const days = Math.floor(hours / 24);
  if (days < 30) return ago(days, 'day');
  return new Date(then).toLocaleDateString();
}

// A time in the user's locale date and time format.
export function formatDateTime(time: string): string {
  const then = Date.parse(time);
  return Number.isNaN(then) ? time : new Date(then).toLocaleString();
}

// The percentage with one decimal, as the progress block shows it.
export function formatPercent(percent: number): string {
  return `${(Number.isFinite(percent) ? percent : 0).toFixed(1)}%`;
}
