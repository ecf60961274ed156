// The page's only way out: one function per command the page uses, each with
// exactly the argument keys the command reads, and the progress subscription.
import type {
  CreateTransferRequest,
  DashboardStatus,
  Job,
  NewJob,
  RegistrationResult,
  TransferProgressPayload,
  TransferRecord,
} from './types';

export interface KestrinBridge {
  // Resolves with the command's JSON result; rejects with its error text. A long list's first
  // rows may be handed to `onHead` before the whole list resolves it (or its error rejects it).
  invoke(command: string, args?: Record<string, unknown>, onHead?: (head: unknown) => void): Promise<unknown>;
  // Subscribes to an application-wide event; returns the unsubscribe function.
  listen(event: string, handler: (payload: unknown) => void): () => void;
  // Told once when the Home view has first been painted.
  firstPaint?: () => void;
}

declare global {
  interface Window {
    kestrin: KestrinBridge;
  }
}

function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return window.kestrin.invoke(command, args) as Promise<T>;
}

// A command that changes what the lists hold. A list asked once it has ended, whether it did
// or failed, is asked anew: one asked before it may not hold the change. (The program, too,
// builds a list asked after a change anew.)
function change<T>(command: string, args: Record<string, unknown>): Promise<T> {
  return call<T>(command, args).finally(() => {
    listsOnTheirWay.clear();
    askedEarly.clear();
  });
}

// A list on its way: its answer, and its first rows once they came ahead of it.
interface OnItsWay {
  answer: Promise<unknown>;
  head?: unknown;
  told: Set<(head: unknown) => void>;
}

// A list of every record asked while the same list is on its way takes that answer: a view left
// and opened again while its list loads asks the program for it once, and the page holds one
// copy of it, not one per opening.
const listsOnTheirWay = new Map<string, OnItsWay>();
// A list asked as its view is chosen, before the view is drawn, so that the program builds it
// while the page draws the view: the view's first ask takes that answer. Choosing another view
// drops it.
const askedEarly = new Map<string, OnItsWay>();

function onItsWay(command: string): OnItsWay {
  const found = listsOnTheirWay.get(command);
  if (found !== undefined) return found;
  const way: OnItsWay = { answer: Promise.resolve(), told: new Set() };
  way.answer = window.kestrin
    .invoke(command, {}, (head) => {
      way.head = head;
      for (const tell of way.told) tell(head);
      way.told.clear();
    })
    .finally(() => {
      if (listsOnTheirWay.get(command) === way) listsOnTheirWay.delete(command);
    });
  listsOnTheirWay.set(command, way);
  return way;
}

// The list's answer; `onHead` gets its first rows when they come ahead of it (at once when they
// came already).
function sharedList<T>(command: string, onHead?: (head: T) => void): Promise<T> {
  const early = askedEarly.get(command);
  if (early !== undefined) askedEarly.delete(command);
  const way = early ?? onItsWay(command);
  if (onHead !== undefined) {
    const tell = (head: unknown) => onHead(head as T);
    if (way.head !== undefined) tell(way.head);
    else way.told.add(tell);
  }
  return way.answer as Promise<T>;
}

export type ListCommand = 'list_transfers' | 'list_jobs';
// Asks `command` ahead of the view that shows it (none: only drops what was asked ahead).
export function askListEarly(command: ListCommand | null): void {
  askedEarly.clear();
  if (command === null) return;
  const way = onItsWay(command);
  // A failure is the view's to show; one that no view takes is no unhandled rejection.
  way.answer.catch(() => undefined);
  askedEarly.set(command, way);
}

// `onHead` gets the newest rows of a long list while the rest is on its way.
export const listTransfers = (onHead?: (head: TransferRecord[]) => void) =>
  sharedList<TransferRecord[]>('list_transfers', onHead);
export const createTransfer = (req: CreateTransferRequest) => change<string>('create_transfer', { req });
export const cancelTransfer = (id: string) => change<null>('cancel_transfer', { id });

export const listJobs = () => sharedList<Job[]>('list_jobs');
export const createJob = (job: NewJob) =>
  change<string>('create_job', {
    name: job.name,
    schedule: job.schedule,
    source: job.source,
    destination: job.destination,
    protocol: job.protocol,
  });
export const deleteJob = (id: string) => change<null>('delete_job', { id });
export const toggleJob = (id: string, enabled: boolean) => change<null>('toggle_job', { id, enabled });
export const runJobNow = (id: string) => change<string>('run_job_now', { id });

export const getSetting = (key: string) => call<string | null>('get_setting', { key });
export const setSetting = (key: string, value: string) => call<null>('set_setting', { key, value });

export const getDashboardStatus = () => call<DashboardStatus>('get_dashboard_status');
export const setDashboardConfig = (url: string, enabled: boolean) =>
  call<null>('set_dashboard_config', { url, enabled });
export const registerWithDashboard = () => call<RegistrationResult>('register_with_dashboard');

export function onTransferProgress(handler: (payload: TransferProgressPayload) => void): () => void {
  return window.kestrin.listen('transfer:progress', (payload) => handler(payload as TransferProgressPayload));
}
