// The simulated bridge's flash is the back end's recorded runs played back: the
// page under `npm run dev` sees what the real job sends, event for event.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CANCELLED } from '../lib/messages';
import { fixture } from '../panels/flash/replay';
import type { FlashReport, MvaInfo, UsbDev } from '../types';
import { createMockBridge } from './mock-bridge';

const EVENTS = ['flash-step', 'flash-log', 'flash-progress', 'upload-flags'];

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('window', {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function settled<T>(p: Promise<T>): Promise<T> {
  const out = p.then(
    (v) => ({ v }),
    (e: unknown) => ({ e }),
  );
  await vi.runAllTimersAsync();
  const r = await out;
  if ('e' in r) throw r.e;
  return r.v;
}

async function setUp() {
  const bridge = createMockBridge();
  const seen: { event: string; payload: unknown }[] = [];
  for (const event of EVENTS) bridge.listen(event, (payload) => seen.push({ event, payload }));
  const call = <T>(command: string, args: Record<string, unknown> = {}) =>
    settled(bridge.invoke(command, args) as Promise<T>);
  const path = await call<string>('dialog:open');
  const info = await call<MvaInfo>('inspect_mva', { path });
  const [unit] = await call<UsbDev[]>('list_devices');
  const flash = (dry_run = false) =>
    bridge.invoke('flash_mva', {
      bus: unit.bus,
      address: unit.address,
      path,
      options: { dry_run, allow_flashboot: false, ignore_flags: false },
      expect: { size: info.mva.total_size, crc: info.mva.crc_computed, chip: info.mva.chip_name },
    }) as Promise<FlashReport>;
  return { bridge, seen, call, flash, unit };
}

const recorded = (name: string) => {
  const lines = fixture(name) as ({ event: string; payload: unknown } | { answer: FlashReport })[];
  return {
    events: lines.filter((l): l is { event: string; payload: unknown } => 'event' in l),
    answer: (lines.find((l) => 'answer' in l) as { answer: FlashReport }).answer,
  };
};

describe('the simulated flash', () => {
  it.each([
    ['a flash', false, 'flash-ok.jsonl'],
    ['a dry run', true, 'flash-dry-run.jsonl'],
  ])('%s replays the recorded run and moves the unit as it says', async (_name, dry, file) => {
    const { seen, call, flash, unit } = await setUp();
    const want = recorded(file);
    expect(await settled(flash(dry))).toEqual(want.answer);
    expect(seen).toEqual(want.events);
    const after = await call<UsbDev[]>('list_devices');
    const place = want.answer.unit!;
    if (place.mode === 'application')
      expect(after).toContainEqual(
        expect.objectContaining({ bus: place.bus, address: place.address, serial: unit.serial }),
      );
    else expect(after.every((d) => d.vendor_id === 0)).toBe(true);
  });

  it('ends a cancelled run as the recorded one ends: the running step fails with the cancel text', async () => {
    const { seen, call, flash } = await setUp();
    const running = flash().catch((e: unknown) => e);
    while (!seen.some((s) => s.event === 'flash-progress')) await vi.advanceTimersByTimeAsync(20);
    await call('cancel_flash');
    expect(await settled(running)).toBe(CANCELLED);
    const last = seen[seen.length - 1];
    expect(last).toEqual({
      event: 'flash-step',
      payload: { step: expect.any(String), state: 'failed', detail: CANCELLED, wait: null },
    });
    expect(fixture('flash-cancelled.jsonl').at(-1)).toEqual({ error: CANCELLED });
  });

  it('answers a file that changed since it was confirmed with the recorded refusal', async () => {
    const { seen, bridge, unit } = await setUp();
    const want = fixture('flash-expect-mismatch.jsonl') as { event?: string; error?: string }[];
    const refused = bridge.invoke('flash_mva', {
      bus: unit.bus,
      address: unit.address,
      path: '/home/technician/firmware/klemora-dsp-2.4.1.mva',
      options: { dry_run: false, allow_flashboot: false, ignore_flags: false },
      expect: { size: 1, crc: 2 },
    });
    await expect(settled(refused)).rejects.toBe(want.at(-1)!.error);
    expect(seen).toEqual(want.filter((l) => l.event));
  });
});
