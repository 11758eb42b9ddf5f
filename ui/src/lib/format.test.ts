import { describe, expect, it } from 'vitest';
import { formatClock } from './format';

describe('the console clock', () => {
  it.each<[number, number, number, string]>([
    [17, 5, 9, '17:05:09'],
    [0, 0, 0, '00:00:00'],
    [12, 30, 59, '12:30:59'],
  ])('%i:%i:%i reads on a 24-hour clock', (h, m, s, want) => {
    expect(formatClock(new Date(2026, 0, 2, h, m, s))).toBe(want);
  });
});
