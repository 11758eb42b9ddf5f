import { describe, expect, it } from 'vitest';
import { inspectAgain, type Firmware } from './source';

const ELSEWHERE = 'contents written by another window or program';

const fw = (source: Firmware['source'], origin: string, path: string): Firmware => ({
  source,
  origin,
  path,
  info: null,
  error: null,
  version: null,
});

describe('inspecting again after the file changed', () => {
  it('fetches a download again from its link instead of adopting what is in the shared file', () => {
    expect(inspectAgain(fw('url', 'http://fw.example/kd.mva', '/tmp/t.mva'), ELSEWHERE)).toEqual({
      fetch: 'http://fw.example/kd.mva',
    });
  });
  it('drops the name of a dropped file: the contents came from elsewhere', () => {
    expect(inspectAgain(fw('drop', 'kd.mva', '/tmp/t.mva'), ELSEWHERE)).toEqual({
      read: { source: 'file', origin: `/tmp/t.mva (${ELSEWHERE})`, path: '/tmp/t.mva' },
    });
  });
  it('reads a chosen file where it is', () => {
    expect(inspectAgain(fw('file', '/home/t/kd.mva', '/home/t/kd.mva'), ELSEWHERE)).toEqual({
      read: { source: 'file', origin: '/home/t/kd.mva', path: '/home/t/kd.mva' },
    });
  });
});
