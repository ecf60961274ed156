import { describe, expect, it } from 'vitest';
import { errorText } from '../../src/errors';
import { fallbackOf, isTicked, showRegisterButton } from '../../src/settings_data';
import type { DashboardStatus } from '../../src/types';

describe('errorText', () => {
  it.each([
    ['a plain string from a command', 'Failed to pause transfer: not found', 'Failed to load transfers'],
    ['an Error of the page', new Error('boom'), 'boom'],
    ['a TypeError of the page', new TypeError('x is not a function'), 'x is not a function'],
    ['an object that only looks like an error', { message: 'looks like one' }, 'Failed to load transfers'],
    ['null', null, 'Failed to load transfers'],
    ['undefined', undefined, 'Failed to load transfers'],
  ])('%s', (_label, failure, text) => {
    expect(errorText(failure, 'Failed to load transfers')).toBe(text);
  });
});

describe('showRegisterButton', () => {
  const status = (has_api_key: boolean): DashboardStatus => ({ url: 'http://d', has_api_key, enabled: true, is_registered: false });
  it.each([
    ['enabled, no key, URL', true, status(false), 'http://localhost:3001', true],
    ['status not loaded yet', true, null, 'http://localhost:3001', true],
    ['connection unticked', false, status(false), 'http://localhost:3001', false],
    ['a key stored', true, status(true), 'http://localhost:3001', false],
    ['no URL', true, status(false), '', false],
    ['nothing given', false, null, '', false],
  ])('%s', (_label, enabled, s, url, shown) => {
    expect(showRegisterButton(enabled, s, url)).toBe(shown);
  });
});

describe('fallbackOf', () => {
  it.each([
    ['default_protocol', 'local'],
    ['max_concurrent', '3'],
    ['bandwidth_limit', '0'],
    ['retry_count', '3'],
    ['auto_start', 'false'],
    ['anything_else', ''],
  ])('%s falls back to %j', (key, text) => {
    expect(fallbackOf(key)).toBe(text);
  });
});

describe('isTicked', () => {
  it.each([
    ['true', true],
    ['TRUE', true],
    ['True', true],
    ['1', true],
    ['false', false],
    ['0', false],
    ['', false],
    ['yes', false],
  ])('%j reads as %s', (text, ticked) => {
    expect(isTicked(text)).toBe(ticked);
  });
});
