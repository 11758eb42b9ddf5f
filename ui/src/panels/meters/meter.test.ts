import { describe, expect, it } from 'vitest';
import { dbToFraction, formatDb, grFraction, levelZone, liveStatus, PeakHold, PeakLamp } from './meter';

describe('dB scale', () => {
  it.each([
    [-100, 0], // silence as the back end reports it
    [-138.5, 0], // a meter word of 1 lies far below the floor
    [-60, 0],
    [-27, 0.5],
    [0, 60 / 66],
    [6, 1],
    [6.02, 1], // a word above full scale
    [Number.NaN, 0],
    [-Infinity, 0],
  ])('%s dB sits at %s of the bar', (db, frac) => {
    expect(dbToFraction(db)).toBeCloseTo(frac, 6);
  });

  it('grows with the level across the whole range', () => {
    let last = -1;
    for (let db = -70; db <= 10; db += 0.5) {
      const f = dbToFraction(db);
      expect(f).toBeGreaterThanOrEqual(last);
      last = f;
    }
  });

  it.each([
    [-18, 'normal'],
    [-17.9, 'warm'],
    [-6, 'warm'],
    [-0.49, 'hot'],
    [0, 'hot'],
    [0.1, 'over'],
  ])('zone of %s dB is %s', (db, zone) => {
    expect(levelZone(db)).toBe(zone);
  });

  it.each([
    [0, 0],
    [-3, 0], // a negative compressor word comes back as 0; never draw below zero
    [6.02, 6.02 / 24],
    [20, 20 / 24],
    [100, 1],
  ])('gain reduction %s dB fills %s', (gr, frac) => {
    expect(grFraction(gr)).toBeCloseTo(frac, 6);
  });

  it.each([
    [-100, '−∞'],
    [-6.0206, '−6.0'],
    [0, '0.0'],
    [6.02, '+6.0'],
  ])('shows %s dB as %s', (db, text) => {
    expect(formatDb(db)).toBe(text);
  });
});

describe('peak hold on a driven clock', () => {
  it('holds the highest level, then falls at its rate, and a new higher level takes over', () => {
    const h = new PeakHold(1000, 20);
    expect(h.update(-10, 0)).toBe(-10);
    expect(h.update(-30, 500)).toBe(-10); // lower reading inside the hold time
    expect(h.read(1000)).toBe(-10);
    expect(h.read(1500)).toBeCloseTo(-20, 6); // 0.5 s of falling at 20 dB/s
    expect(h.update(-25, 1500)).toBeCloseTo(-20, 6);
    expect(h.update(-15, 1600)).toBe(-15);
    expect(h.read(2600)).toBe(-15);
  });

  it('keeps the peak lamp lit for its hold time after the last peak', () => {
    const lamp = new PeakLamp(1500);
    expect(lamp.update(false, 0)).toBe(false);
    expect(lamp.update(true, 100)).toBe(true);
    expect(lamp.update(false, 1599)).toBe(true);
    expect(lamp.update(false, 1600)).toBe(false);
  });
});

describe('the live status follows the last readings', () => {
  const st = (over: Partial<Parameters<typeof liveStatus>[0]>) =>
    liveStatus({ polling: true, paused: false, readings: 0, failing: 0, ...over });
  it.each<[string, Partial<Parameters<typeof liveStatus>[0]>, string]>([
    ['readings arrive', { readings: 12 }, 'Live: several readings a second'],
    ['every reading fails', { failing: 5 }, 'Not live: the last 5 readings failed'],
    ['failing after good readings', { readings: 40, failing: 1 }, 'Not live: the last reading failed'],
    ['none yet', {}, 'Waiting for the first reading…'],
    ['paused', { paused: true, failing: 3 }, 'Paused'],
    ['not reading', { polling: false }, ''],
  ])('%s', (_n, over, want) => {
    expect(st(over)).toBe(want);
  });
});
