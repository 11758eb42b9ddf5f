import { describe, expect, it } from 'vitest';
import { addr32, hex4, hexDump, parseHexBytes, parseUint } from './hex';

describe('hex byte entry', () => {
  it.each([
    ['', []],
    ['  ', []],
    ['a5 5a f8', [0xa5, 0x5a, 0xf8]],
    ['A5,5A;F8', [0xa5, 0x5a, 0xf8]],
    ['0xa5 0X5a', [0xa5, 0x5a]],
    ['a55af8', [0xa5, 0x5a, 0xf8]],
    ['1 2 f', [1, 2, 15]],
    ['de:ad:be:ef\n00', [0xde, 0xad, 0xbe, 0xef, 0]],
  ])('%j gives %j', (text, bytes) => {
    expect(parseHexBytes(text)).toEqual({ ok: true, value: bytes });
  });

  it.each([
    ['a5 zz', '“zz” is not hexadecimal'],
    ['0x', '“0x” is not hexadecimal'],
    ['abc', '“abc” has an odd number of digits'],
    ['-1', '“-1” is not hexadecimal'],
  ])('%j is refused: %s', (text, error) => {
    expect(parseHexBytes(text)).toEqual({ ok: false, error });
  });

  it('refuses more bytes than the limit and accepts exactly the limit', () => {
    expect(parseHexBytes('00'.repeat(4096), 4096).ok).toBe(true);
    expect(parseHexBytes('00'.repeat(4097), 4096)).toEqual({
      ok: false,
      error: '4097 bytes is more than the limit of 4096',
    });
  });
});

describe('number entry', () => {
  it.each([
    ['8888', 0xffff, true, 0x8888],
    ['0x2244', 0xffff, true, 0x2244],
    ['ffff', 0xffff, true, 0xffff],
    ['255', 255, false, 255],
    ['0x10', 255, false, 16],
    [' 7 ', 255, false, 7],
  ])('%j (max %s, hex %s) is %s', (text, max, hex, n) => {
    expect(parseUint(text, max, hex)).toEqual({ ok: true, value: n });
  });

  it.each([
    ['', 255, false, 'enter a number'],
    ['256', 255, false, 'must be at most 255'],
    ['10000', 0xffff, true, 'must be at most 0xFFFF'],
    ['12ab', 255, false, '“12ab” is not a whole number'],
    ['-1', 255, false, '“-1” is not a whole number'],
    ['1.5', 255, false, '“1.5” is not a whole number'],
    ['0xg', 255, false, '“0xg” is not a hexadecimal number'],
  ])('%j (max %s, hex %s) is refused: %s', (text, max, hex, error) => {
    expect(parseUint(text, max, hex)).toEqual({ ok: false, error });
  });
});

describe('display', () => {
  it('dumps offsets, hex and printable text, padding a short last row', () => {
    const bytes = [...Array.from('MV', (c) => c.charCodeAt(0)), 0x14, 0x00, ...Array(14).fill(0x41)];
    expect(hexDump(bytes)).toBe(
      '0000  4d 56 14 00 41 41 41 41 41 41 41 41 41 41 41 41  MV..AAAAAAAAAAAA\n' +
        '0010  41 41                                            AA',
    );
    expect(hexDump([])).toBe('');
  });

  it('writes IDs and addresses the way the back end does', () => {
    expect(hex4(0x2244)).toBe('2244');
    expect(hex4(0xab)).toBe('00AB');
    expect(addr32(0x10000)).toBe('0x00010000');
    expect(addr32(-1)).toBe('0xFFFFFFFF');
  });
});
