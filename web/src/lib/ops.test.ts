import { beforeAll, describe, expect, it } from 'vitest';
import { answerMessage, failureOf, networkMessage, problemLine, progressPhrase, streamVerdict, type StackLike } from './ops';
import { useLanguage } from './testing';

beforeAll(() => useLanguage('en'));

describe('end-of-stream rule', () => {
  const rows: [string, string, string | null][] = [
    ['clean stream', '$ podman-compose up -d\ndone\n', null],
    ['error line', 'pulling\n[error] image not found\n', 'image not found'],
    ['marker with colon', '[error]: port 80 is taken\n', 'port 80 is taken'],
    ['marker alone', 'x\n[error]\n', 'failed'],
    ['upper case is not the marker', '[ERROR]: HTTP 500\n', null],
    ['marker inside a line is not a failure', 'echo [error] in text\n', null],
    ['first error line wins', '[error] first\n[error] second\n', 'first'],
    ['error without final newline', 'a\n[error] cut short', 'cut short'],
  ];
  it.each(rows)('%s', (_, out, want) => {
    expect(failureOf(out)).toBe(want);
  });
});

describe('failure answers', () => {
  it('joins the first two non-empty lines and cuts at 240', () => {
    expect(answerMessage('\nstack is busy\n\nrunning up\nmore\n', 409)).toBe('stack is busy running up');
    expect(answerMessage('', 502)).toBe('HTTP 502');
    expect(answerMessage('x'.repeat(300), 500)).toHaveLength(240);
    expect(networkMessage(new TypeError('Failed to fetch\nstack'))).toBe('Failed to fetch');
    expect(networkMessage(new Error(''))).toBe('Failed');
  });
});

describe('progress phrase', () => {
  const rows: [string, string][] = [
    ['$ podman pull docker.io/library/nginx:latest\n', 'Downloading nginx'],
    [
      '$ podman pull ghcr.io/acme/app:1.2@sha256:abc\n[quorl] pulling ghcr.io/acme/app:1.2@sha256:abc: 45.2 MB in 3s\n[quorl] still pulling · 40s\n',
      'Downloading app:1.2 (45.2 MB, 40s)',
    ],
    ['$ buildah pull --policy always quay.io/x/y:2\n', 'Downloading y:2'],
    ['$ podman pull a/b\nCopying blob\nWriting manifest to image destination\n', 'Saving the image'],
    ['[2/5] Creating web_db_1\n', 'Building web_db_1 (2 of 5)'],
    ['[1/3] Starting web_app_1\n', 'Starting web_app_1 (1 of 3)'],
    ['$ podman-compose -p web up -d\nsome output\n', 'Creating the containers'],
    ['$ podman-compose -p web down\n', 'Removing the containers'],
    ['$ appjail-director up -f x.yml\n', 'Building the jails'],
    ['$ appjail-director down\n', 'Removing the jails'],
    ['$ podman start web_app_1\n', 'Starting the containers'],
    ['$ podman stop -t 10 web_app_1\n', 'Stopping the containers'],
    ['\x1b[32m$ podman-compose up -d\x1b[0m\n', 'Creating the containers'],
    ['$ podman-compose up -d\n[1/2] Starting s_a_1\n', 'Starting s_a_1 (1 of 2)'], // the latest line decides
    ['nothing to see\n', ''],
  ];
  it.each(rows)('%j', (out, want) => {
    expect(progressPhrase(out)).toBe(want);
  });
});

describe('problem line', () => {
  const c = (name: string, state: string, detail = '', service = '') => ({ name, state, detail, service });
  const rows: [string, StackLike, string][] = [
    ['busy', { name: 'a', busy: 'up', status: { state: 'stopped' } }, ''],
    ['meant to be stopped', { name: 'a', status: { state: 'stopped' }, state: { desired_state: 'stopped' } }, ''],
    ['running fine', { name: 'a', status: { state: 'running', containers: [c('a_web_1', 'running')] } }, ''],
    ['running but restarting', { name: 'a', status: { state: 'running', containers: [c('a_web_1', 'running', 'Restarting (1)')] } }, 'is restarting'],
    ['partial, all down crashed', { name: 'a', status: { state: 'partial', containers: [c('x', 'running'), c('y', 'crashed'), c('z', 'exited', 'crash-looping 3x')] } }, 'is restarting'],
    ['partial, some down', { name: 'a', status: { state: 'partial', containers: [c('x', 'running'), c('a_db_1', 'exited', '', 'db'), c('a_cache_1', 'exited')] } }, 'is partly down (db, a_cache_1)'],
    ['stopped while meant to run', { name: 'a', status: { state: 'stopped' }, state: { desired_state: 'running' } }, 'is stopped'],
    ['never started', { name: 'a', status: { state: 'stopped' } }, ''],
    ['never started, failure recorded', { name: 'a', status: { state: 'stopped' }, state: { last_failure: { action: 'up' } } }, 'could not start'],
    ['other state', { name: 'a', status: { state: 'unknown' } }, 'is unknown'],
    ['last failure', { name: 'a', status: { state: 'running' }, state: { last_failure: { action: 'update', message: 'x' } } }, 'could not update'],
    ['health failure is not shown', { name: 'a', status: { state: 'running' }, state: { last_failure: { action: 'health' } } }, ''],
    ['boot failure', { name: 'a', status: { state: 'running' }, state: { last_failure: { action: 'start on boot' } } }, 'did not start on boot'],
  ];
  it.each(rows)('%s', (_, stack, want) => {
    expect(problemLine(stack)).toBe(want);
  });
});

describe('install and fix stream verdict', () => {
  const rows: [string, string, ReturnType<typeof streamVerdict>][] = [
    ['done last', 'installing pkg\n[done]\n', { state: 'done' }],
    ['done with trailing blanks', 'x\n[done]\n\n  \n', { state: 'done' }],
    ['error line', 'x\n[error] pkg: no such package\n', { state: 'error', message: 'pkg: no such package' }],
    // An error earlier in the stream is a failure even when "[done]" follows:
    // the daemon's own outcome rule reads every line, not only the last.
    ['error before done', '[error]: fetch failed\n[done]\n', { state: 'error', message: 'fetch failed' }],
    ['neither', 'installing pkg\n', { state: 'ended' }],
    ['empty', '', { state: 'ended' }],
    ['done not last', '[done]\nmore output\n', { state: 'ended' }],
    ['upper-case marker is no verdict', '[ERROR] nope\n', { state: 'ended' }],
  ];
  it.each(rows)('%s', (_, out, want) => {
    expect(streamVerdict(out)).toEqual(want);
  });
});
