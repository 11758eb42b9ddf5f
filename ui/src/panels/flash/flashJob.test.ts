import { describe, expect, it } from 'vitest';
import { eventHub } from '../../lib/eventHub';
import { mvaInfo } from '../../lib/fixtures';
import { CANCELLED, FILE_CHANGED } from '../../lib/messages';
import type { MvaInfo, UsbDev } from '../../types';
import type { Firmware } from '../firmware/source';
import { FlashDriver, LATE_EVENTS_MS, type FlashStart } from './flashJob';
import { phaseText, unitState } from './phase';
import { fixture } from './replay';
import { recordText, verdict } from './record';

const dev = (address: number, serial: string, boot = false, bus = 1): UsbDev => ({
  bus,
  address,
  vendor_id: boot ? 0 : 0x8888,
  product_id: boot ? 0x2244 : 1,
  manufacturer: '',
  product: boot ? '' : 'KD',
  serial,
  interfaces: [],
  hid_interface: 0,
  hid_control_only: true,
});

const INFO = mvaInfo();
const firmware = (info: MvaInfo = INFO): Firmware => ({
  source: 'url',
  origin: 'http://fw.example/kd.mva',
  path: '/tmp/tonvale.mva',
  info,
  error: null,
  version: '1.2',
});

type Line = { event?: string; payload?: unknown; answer?: unknown; error?: string };

/**
 * A back end that answers `flash_mva` by playing a recorded stream, one line every
 * 10 ms of a virtual clock, and `list_devices` from a queue of listings. An older
 * back end answers without where the unit ended.
 */
function backend(opts: { stream: string; inspect?: () => Promise<MvaInfo>; lists?: UsbDev[][]; older?: boolean }) {
  let t = 1000;
  const hub = eventHub();
  const calls: string[] = [];
  const args: Record<string, unknown> = {};
  const lists = [...(opts.lists ?? [])];
  const emit = hub.emit;
  const bridge = {
    listen: hub.listen,
    async invoke<T>(command: string, a?: unknown): Promise<T> {
      calls.push(command);
      args[command] = a;
      switch (command) {
        case 'inspect_mva':
          return (await (opts.inspect?.() ?? Promise.resolve(INFO))) as T;
        case 'list_devices':
          return (lists.length > 1 ? lists.shift() : (lists[0] ?? [])) as T;
        case 'cancel_flash':
          return null as T;
        case 'flash_mva':
          for (const l of fixture(opts.stream) as Line[]) {
            t += 10;
            if ('answer' in l) return (opts.older ? { ...(l.answer as object), unit: undefined } : l.answer) as T;
            if ('error' in l) throw l.error;
            emit(l.event!, l.payload);
          }
          throw 'stream without an answer';
      }
      throw `unexpected ${command}`;
    },
  };
  const clock = { now: () => t, sleep: async (ms: number) => void (t += ms) };
  const driver = new FlashDriver(bridge, clock);
  driver.attach();
  return { driver, calls, args, emit, advance: (ms: number) => void (t += ms) };
}

const start = (over: Partial<FlashStart> = {}): FlashStart => ({
  unit: dev(4, 'KD-1'),
  firmware: firmware(),
  options: { dry_run: false, allow_flashboot: false, ignore_flags: false },
  knownSerial: null,
  devices: [dev(4, 'KD-1')],
  ...over,
});

describe('the flash driver over recorded streams', () => {
  it('runs a flash to its report and, with an older back end, finds the unit back by serial', async () => {
    const b = backend({ stream: 'flash-ok.jsonl', lists: [[dev(9, '', true)], [dev(12, 'KD-1')]], older: true });
    const s = await b.driver.start(start());
    expect(b.calls).toEqual(['inspect_mva', 'flash_mva', 'list_devices', 'list_devices']);
    expect(s.flashing).toBe(false);
    expect(verdict(s.run!, s.job!)?.tone).toBe('ok');
    expect(s.job?.back).toMatchObject({ state: 'back', key: '1:12', by: 'serial' });
  });

  it('asks the back end to check the confirmed size, CRC and chip before any USB traffic', async () => {
    const b = backend({ stream: 'flash-ok.jsonl' });
    await b.driver.start(start());
    expect(b.args['flash_mva']).toMatchObject({
      expect: { size: INFO.mva.total_size, crc: INFO.mva.crc_computed, chip: INFO.mva.chip_name },
    });
  });

  it('refuses a file that changed since it was confirmed, without calling flash_mva', async () => {
    const changed = mvaInfo();
    changed.mva.crc_computed = 0x9999;
    const b = backend({ stream: 'flash-ok.jsonl', inspect: async () => changed });
    const s = await b.driver.start(start());
    expect(b.calls).toEqual(['inspect_mva']);
    expect(s.run?.outcome).toEqual({ kind: 'error', error: FILE_CHANGED, cancelled: false });
    expect(s.run?.steps.check).toBe('failed');
    expect(unitState(s.run!)).toBe('application');
  });

  it.each<[string, () => Promise<MvaInfo>, object, string]>([
    [
      'a file rewritten since it was confirmed',
      async () => ({ ...INFO, mva: { ...INFO.mva, total_size: 70981, crc_computed: 0x9999 } }),
      { size: 70981, crc: 0x9999, version: null, problem: null },
      'found at flash time: 70,981 bytes, CRC 0x9999',
    ],
    [
      'a file that can no longer be read',
      () => Promise.reject('cannot open /tmp/tonvale.mva'),
      { size: null, crc: null, version: null, problem: 'cannot open /tmp/tonvale.mva' },
      'found at flash time: cannot open /tmp/tonvale.mva',
    ],
  ])("the page's own check records what it found: %s", async (_name, inspect, found, line) => {
    const b = backend({ stream: 'flash-ok.jsonl', inspect });
    const s = await b.driver.start(start());
    expect(b.calls).toEqual(['inspect_mva']);
    expect(s.run?.steps.check).toBe('failed');
    expect(s.run?.found).toEqual(found);
    expect(recordText(s.run!, s.job!, 0)).toContain(line);
  });

  it('never starts the job when Cancel is pressed during the check', async () => {
    let release: (i: MvaInfo) => void = () => undefined;
    const b = backend({ stream: 'flash-ok.jsonl', inspect: () => new Promise((r) => (release = r)) });
    const running = b.driver.start(start());
    expect(b.driver.current.flashing).toBe(true);
    await b.driver.cancel();
    release(INFO);
    const s = await running;
    expect(b.calls).toEqual(['inspect_mva', 'cancel_flash']);
    expect(s.run?.outcome).toMatchObject({ kind: 'error', error: CANCELLED, cancelled: true });
    expect(verdict(s.run!, s.job!)?.lead).toContain('still in application mode');
    expect(s.run?.found).toMatchObject({ size: INFO.mva.total_size, crc: INFO.mva.crc_computed });
  });

  it("ignores another window's flash events, before and well after its own", async () => {
    const b = backend({ stream: 'flash-crc-refused.jsonl' });
    // Another window's job, heard while this one is idle.
    b.emit('flash-step', { step: 'reset', state: 'active', detail: null, wait: null });
    expect(b.driver.current.run).toBeNull();
    const s = await b.driver.start(start());
    b.advance(LATE_EVENTS_MS + 1);
    b.emit('flash-log', { level: 'info', msg: 'someone else' });
    b.emit('flash-progress', { label: 'Code', chunk_index: 1, total_chunks: 2, bytes_done: 4096, bytes_total: 8192 });
    expect(b.driver.current.run).toBe(s.run);
    expect(s.run?.steps.reset).toBe('pending');
  });

  it('takes events that trail the answer within the grace period', async () => {
    // The back end's answer can overtake its last step and log events.
    const b = backend({ stream: 'flash-cancelled.jsonl' });
    const s = await b.driver.start(start());
    expect(phaseText(s.run!)).toBe('Cancelled');
    b.advance(LATE_EVENTS_MS - 10);
    b.emit('flash-log', { level: 'warn', msg: 'late line' });
    b.emit('flash-step', { step: 'Code', state: 'failed', detail: 'Upload cancelled', wait: null });
    const run = b.driver.current.run!;
    expect(run.log.at(-1)?.msg).toBe('late line');
    expect(run.steps.Code).toBe('failed');
  });

  it.each<[string, Partial<FlashStart>, UsbDev[][], object]>([
    [
      'a unit flashed from its bootloader, serial known from before',
      { unit: dev(9, '', true), knownSerial: 'KD-1', devices: [dev(9, '', true)] },
      [[], [dev(3, 'KD-1')]],
      { state: 'back', key: '1:3', by: 'serial' },
    ],
    [
      'a recovery unit that started in its bootloader: the one new controller on its bus',
      { unit: dev(9, '', true), devices: [dev(9, '', true), dev(5, 'KD-2')] },
      [[dev(5, 'KD-2')], [dev(5, 'KD-2'), dev(2, 'KD-8', false, 3), dev(7, 'KD-5')]],
      { state: 'back', key: '1:7', by: 'port' },
    ],
  ])('follows the unit back: %s', async (_name, over, lists, back) => {
    const b = backend({ stream: 'flash-from-bootloader.jsonl', lists, older: true });
    const s = await b.driver.start(start(over));
    expect(s.run?.steps.reset).toBe('skipped');
    expect(s.job?.back).toMatchObject(back);
  });

  it.each<[string, Partial<FlashStart>, string, string]>([
    [
      'a recovery unit that started in its bootloader gets its serial read there',
      { unit: dev(9, '', true), devices: [dev(9, '', true)] },
      'KL-000001',
      'KL-000001, read after the flash',
    ],
    [
      'a unit whose serial was known before keeps it',
      { unit: dev(9, '', true), knownSerial: 'KD-1', devices: [dev(9, '', true)] },
      'KD-1',
      'KD-1 (read before it entered its bootloader)\n',
    ],
  ])('takes the place the back end followed the unit to, without polling: %s', async (_name, over, serial, line) => {
    // Listings that would place the unit elsewhere, were they asked.
    const b = backend({ stream: 'flash-from-bootloader.jsonl', lists: [[dev(7, 'KD-5')]] });
    const s = await b.driver.start(start(over));
    expect(b.calls).toEqual(['inspect_mva', 'flash_mva']);
    expect(s.job?.back).toEqual({ state: 'back', key: '1:3', afterMs: 0, by: 'port' });
    expect(s.job?.unit.serial).toBe(serial);
    expect(recordText(s.run!, s.job!, 0)).toContain(line);
  });
});
