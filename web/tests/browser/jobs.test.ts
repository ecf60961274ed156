import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Session, calls, hidden, release, screenshot, setReplies, until, visible, type Reply } from './harness';
import { job } from './records';

const session = new Session();
beforeAll(() => session.start());
afterAll(() => session.stop());

const JOBS = [
  job({ id: 'j-1', name: 'Nightly photos', schedule: '0 2 * * *', protocol: 'ftps', source: '/home/me/photos', destination: '/mnt/backup/photos', last_run_at: '2026-03-02T02:00:05Z' }),
  job({ id: 'j-2', name: 'Hourly logs', schedule: '0 * * * *', protocol: 'sftp', enabled: false, source: 'me@host:/var/log', destination: '/archive/logs' }),
];

async function openJobs(script: Record<string, Reply[]>, size?: { width: number; height: number }): Promise<Page> {
  const { page } = await session.open(script, size ?? {});
  await page.getByRole('button', { name: 'Jobs', exact: true }).click();
  await visible(page.getByRole('heading', { name: 'Scheduled Jobs' }));
  return page;
}

const box = (page: Page, name: string) => page.getByRole('listitem').filter({ has: page.getByText(name, { exact: true }) });
const localeTime = (page: Page, t: string) => page.evaluate((x) => new Date(x).toLocaleString(), t);

describe('the job list', () => {
  it('shows each job in the order given with its badges, schedule, paths and times', async () => {
    const page = await openJobs({ list_jobs: [{ value: JOBS }] });
    const first = box(page, 'Nightly photos');
    await visible(first);
    await visible(first.getByText('Enabled', { exact: true }));
    await visible(first.getByText('FTPS', { exact: true }));
    await visible(first.getByText('Schedule: 0 2 * * *', { exact: true }));
    await visible(first.getByText('/home/me/photos', { exact: true }));
    await visible(first.getByText('-> /mnt/backup/photos', { exact: true }));
    const created = await localeTime(page, '2026-03-01T09:30:00Z');
    const lastRun = await localeTime(page, '2026-03-02T02:00:05Z');
    await visible(first.getByText(`Created: ${created} | Last Run: ${lastRun}`, { exact: true }));
    await visible(first.getByRole('button', { name: 'Disable' }));

    const second = box(page, 'Hourly logs');
    await visible(second.getByText('Disabled', { exact: true }));
    await visible(second.getByText('SFTP', { exact: true }));
    await visible(second.getByText(`Created: ${created}`, { exact: true }));
    expect(await second.getByRole('button', { name: 'Run Now' }).isDisabled()).toBe(true);
    expect(await first.getByRole('button', { name: 'Run Now' }).isDisabled()).toBe(false);
    const boxes = await page.getByRole('list', { name: 'Jobs' }).getByRole('listitem').allTextContents();
    expect(boxes.map((t) => (t.includes('Nightly photos') ? 'j-1' : t.includes('Hourly logs') ? 'j-2' : '?'))).toEqual(['j-1', 'j-2']);
    await screenshot(page, 'jobs-1200x800');
    await page.setViewportSize({ width: 800, height: 600 });
    await screenshot(page, 'jobs-800x600');
  });

  it('with no jobs shows only the empty text; a failed load shows "Failed to load jobs" and "Retry"', async () => {
    const page = await openJobs({ list_jobs: [{ error: 'Failed to prepare query: no such table' }, { value: [] }] });
    await visible(page.getByRole('alert').getByText('Failed to load jobs', { exact: true }));
    await page.getByRole('button', { name: 'Retry' }).click();
    await visible(page.getByText('No scheduled jobs yet. Create your first job above.', { exact: true }));
    await hidden(page.getByRole('alert'));
  });

  it('"Refresh" reads "Refreshing..." and disables the form while the list loads', async () => {
    const page = await openJobs({ list_jobs: [{ value: [] }, { hold: 'reload' }] });
    await page.getByRole('button', { name: 'Refresh' }).click();
    await visible(page.getByRole('button', { name: 'Refreshing...' }));
    expect(await page.getByRole('button', { name: 'Refreshing...' }).isDisabled()).toBe(true);
    expect(await page.getByLabel('Job Name').isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Weekly' }).isDisabled()).toBe(true);
    await release(page, 'reload', { value: JOBS });
    await visible(box(page, 'Hourly logs'));
    expect(await page.getByLabel('Job Name').isDisabled()).toBe(false);
  });
});

describe('the job buttons', () => {
  it('Enable/Disable flip the job in place; "Run Now" becomes usable without a reload', async () => {
    const page = await openJobs({ list_jobs: [{ value: JOBS }], toggle_job: [{ value: null }] });
    const second = box(page, 'Hourly logs');
    await second.getByRole('button', { name: 'Enable' }).click();
    await visible(second.getByText('Enabled', { exact: true }));
    await visible(second.getByRole('button', { name: 'Disable' }));
    expect(await second.getByRole('button', { name: 'Run Now' }).isDisabled()).toBe(false);
    const first = box(page, 'Nightly photos');
    await first.getByRole('button', { name: 'Disable' }).click();
    await visible(first.getByText('Disabled', { exact: true }));
    expect(await first.getByRole('button', { name: 'Run Now' }).isDisabled()).toBe(true);
    expect((await calls(page, 'toggle_job')).map((c) => c.args)).toEqual([
      { id: 'j-2', enabled: true },
      { id: 'j-1', enabled: false },
    ]);
    expect(await calls(page, 'list_jobs')).toHaveLength(1);
  });

  it('"Run Now" reloads the list after the run; "Delete" removes the box without a reload', async () => {
    const ran = { ...JOBS[0]!, last_run_at: '2026-03-05T10:00:00Z' };
    const page = await openJobs({ list_jobs: [{ value: JOBS }, { value: [ran, JOBS[1]] }], run_job_now: [{ hold: 'run' }], delete_job: [{ value: null }] });
    const first = box(page, 'Nightly photos');
    await first.getByRole('button', { name: 'Run Now' }).click();
    // Nothing shows a run under way, and the button stays usable.
    expect(await first.getByRole('button', { name: 'Run Now' }).isDisabled()).toBe(false);
    await release(page, 'run', { value: 'run-id' });
    const lastRun = await localeTime(page, '2026-03-05T10:00:00Z');
    await visible(first.getByText(new RegExp(`Last Run: ${lastRun.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`)));
    expect((await calls(page, 'run_job_now')).map((c) => c.args)).toEqual([{ id: 'j-1' }]);

    await box(page, 'Hourly logs').getByRole('button', { name: 'Delete' }).click();
    await hidden(box(page, 'Hourly logs'));
    expect((await calls(page, 'delete_job')).map((c) => c.args)).toEqual([{ id: 'j-2' }]);
    expect(await calls(page, 'list_jobs')).toHaveLength(2);
    await setReplies(page, 'list_jobs', [{ value: [ran] }]);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await visible(page.getByRole('button', { name: 'Refresh' }));
    expect(await box(page, 'Hourly logs').count()).toBe(0);
    await visible(box(page, 'Nightly photos'));
  });

  it('each failing button shows its fixed text and leaves the list as it was', async () => {
    const page = await openJobs({
      list_jobs: [{ value: JOBS }],
      toggle_job: [{ error: 'Failed to toggle job: locked' }],
      run_job_now: [{ error: 'Job execution failed: no such file' }],
      delete_job: [{ error: 'Failed to delete job: locked' }],
    });
    const cases: Array<[string, string]> = [
      ['Disable', 'Failed to toggle job'],
      ['Run Now', 'Failed to run job'],
      ['Delete', 'Failed to delete job'],
    ];
    const first = box(page, 'Nightly photos');
    for (const [button, text] of cases) {
      await first.getByRole('button', { name: button }).click();
      await visible(page.getByRole('alert').getByText(text, { exact: true }));
      await visible(first.getByText('Enabled', { exact: true }));
      await visible(box(page, 'Hourly logs'));
    }
    expect(await calls(page, 'list_jobs')).toHaveLength(1);
  });
});

describe('creating a job', () => {
  it('presets fill the schedule; the job is sent trimmed, "Creating Job..." meanwhile, then the list reloads', async () => {
    const page = await openJobs({ list_jobs: [{ value: [] }, { value: JOBS }], create_job: [{ hold: 'create' }] });
    const schedule = page.getByLabel('Schedule (Cron)');
    expect(await page.getByLabel('Job Name').getAttribute('placeholder')).toBe('Daily backup');
    expect(await schedule.getAttribute('placeholder')).toBe('0 * * * * (every hour)');
    await visible(page.getByText("Format: minute hour day month weekday (e.g., '0 2 * * *' for daily at 2am)", { exact: true }));
    await visible(page.getByText('Presets:', { exact: true }));
    await page.getByLabel('Job Name').fill('  Weekly docs ');
    const presets: Array<[string, string]> = [
      ['Hourly', '0 * * * *'],
      ['Daily', '0 2 * * *'],
      ['Monthly', '0 2 1 * *'],
      ['Weekly', '0 2 * * 0'],
    ];
    for (const [button, expression] of presets) {
      await page.getByRole('button', { name: button, exact: true }).click();
      expect(await schedule.inputValue()).toBe(expression);
    }
    expect(await page.getByLabel('Job Name').inputValue()).toBe('  Weekly docs ');

    const create = page.getByRole('button', { name: 'Create Job' });
    expect(await create.isDisabled()).toBe(true);
    await page.getByLabel('Protocol').selectOption({ label: 'FTP' });
    await page.getByLabel('Source Path').fill(' /home/me/docs');
    expect(await create.isDisabled()).toBe(true);
    await page.getByLabel('Destination Path').fill('   ');
    expect(await create.isDisabled()).toBe(true);
    await page.getByLabel('Destination Path').fill('/mnt/docs ');
    expect(await create.isDisabled()).toBe(false);
    await create.click();
    await visible(page.getByRole('button', { name: 'Creating Job...' }));
    expect(await page.getByRole('button', { name: 'Creating Job...' }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Daily', exact: true }).isDisabled()).toBe(true);
    expect(await schedule.isDisabled()).toBe(true);
    await release(page, 'create', { value: 'job-id' });
    await visible(box(page, 'Nightly photos'));
    expect((await calls(page, 'create_job')).map((c) => c.args)).toEqual([
      { name: 'Weekly docs', schedule: '0 2 * * 0', source: '/home/me/docs', destination: '/mnt/docs', protocol: 'ftp' },
    ]);
    for (const field of ['Job Name', 'Schedule (Cron)', 'Source Path', 'Destination Path'])
      expect(await page.getByLabel(field).inputValue()).toBe('');
    expect(await page.getByLabel('Protocol').inputValue()).toBe('ftp');
  });

  it('a failed creation shows "Failed to create job" and empties the fields', async () => {
    const page = await openJobs({ list_jobs: [{ value: [] }], create_job: [{ error: 'Failed to save job: UNIQUE constraint failed' }] });
    await page.getByLabel('Job Name').fill('x');
    await page.getByLabel('Schedule (Cron)').fill('not a cron');
    await page.getByLabel('Source Path').fill('/a');
    await page.getByLabel('Destination Path').fill('/b');
    await page.getByLabel('Destination Path').press('Enter');
    await visible(page.getByRole('alert').getByText('Failed to create job', { exact: true }));
    await until(async () => (await page.getByLabel('Job Name').inputValue()) === '', 'the fields emptied');
    expect(await calls(page, 'list_jobs')).toHaveLength(1);
  });
});

// What the user did while the list loads stays done: the list that arrives was asked before it.
describe('changes made while the list loads', () => {
  it('a job deleted and one disabled during a Refresh stay so when the list comes', async () => {
    const third = job({ id: 'j-3', name: 'Weekly archive' });
    const page = await openJobs({ list_jobs: [{ value: [...JOBS, third] }, { hold: 'reload' }], delete_job: [{ value: null }], toggle_job: [{ value: null }] });
    await visible(box(page, 'Weekly archive'));
    await page.getByRole('button', { name: 'Refresh' }).click();
    await visible(page.getByRole('button', { name: 'Refreshing...' }));
    await box(page, 'Hourly logs').getByRole('button', { name: 'Delete' }).click();
    await hidden(box(page, 'Hourly logs'));
    await box(page, 'Nightly photos').getByRole('button', { name: 'Disable' }).click();
    await visible(box(page, 'Nightly photos').getByText('Disabled', { exact: true }));
    await release(page, 'reload', { value: [...JOBS, third] });
    await visible(page.getByRole('button', { name: 'Refresh' }));
    expect(await box(page, 'Hourly logs').count()).toBe(0);
    await visible(box(page, 'Nightly photos').getByText('Disabled', { exact: true }));
    await visible(box(page, 'Weekly archive').getByText('Enabled', { exact: true }));
    await screenshot(page, 'jobs-changed-during-load', { fullPage: false });
  });

  it('a list asked after a change is asked anew, not taken from one asked before it', async () => {
    const disabled = JOBS.map((j) => (j.id === 'j-1' ? { ...j, enabled: false } : j));
    const page = await openJobs({ list_jobs: [{ value: JOBS }, { hold: 'before' }, { value: disabled }], toggle_job: [{ value: null }] });
    const first = box(page, 'Nightly photos');
    await visible(first);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await first.getByRole('button', { name: 'Disable' }).click();
    await visible(first.getByText('Disabled', { exact: true }));
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.getByRole('button', { name: 'Jobs', exact: true }).click();
    await visible(page.getByRole('heading', { name: 'Scheduled Jobs' }));
    await until(async () => (await calls(page, 'list_jobs')).length === 3, 'the list asked anew');
    await visible(first.getByText('Disabled', { exact: true }));
    await release(page, 'before', { value: JOBS });
    await visible(page.getByRole('button', { name: 'Refresh' }));
    await visible(first.getByText('Disabled', { exact: true }));
  });
});
