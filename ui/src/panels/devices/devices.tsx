import './devices.css';
import { useState } from 'preact/hooks';
import { hex2 } from '../../lib/hex';
import { useLang, useTexts } from '../../lib/i18n';
import { deviceTitle, unitIdent } from '../../lib/unit';
import { deviceKey, isBootloader, type UsbDev } from '../../types';
import { Button, Empty, ErrorNote, Icon, Panel, Scroll } from '../../ui';
import { DEVICES_TEXTS } from './texts';

type DevicesTexts = ReturnType<typeof DEVICES_TEXTS.of>;

const CLASS_NAMES: Record<number, keyof DevicesTexts> = {
  1: 'classAudio',
  0xff: 'classVendor',
  0xfe: 'classApp',
  2: 'classComm',
  0x0a: 'classCdcData',
};

function className(c: number, tx: DevicesTexts): string {
  if (c === 3) return 'HID';
  const key = CLASS_NAMES[c];
  return key ? (tx[key] as string) : '';
}

export function DevicesPanel(props: {
  devices: UsbDev[] | null;
  error: string | null;
  listing: boolean;
  paused: boolean;
  target: UsbDev | null;
  onSelect: (d: UsbDev) => void;
  /** Pick the device and go to Flash. */
  onFlash: (d: UsbDev) => void;
  onRefresh: () => void;
}) {
  const { devices, error, listing, paused, target, onSelect, onFlash, onRefresh } = props;
  const targetKey = target ? deviceKey(target) : null;
  const tx = useTexts(DEVICES_TEXTS);
  return (
    <Panel
      id="devices"
      title={tx.title}
      icon="usb"
      actions={
        <>
          <span class="muted small" role="status">
            {paused ? tx.paused : tx.every}
          </span>
          <Button icon="refresh" busy={listing} disabled={paused} onClick={onRefresh}>
            {tx.refresh}
          </Button>
        </>
      }
    >
      <ErrorNote error={error} title={tx.listFailed} />
      {devices === null ? (
        <Empty icon="usb">{tx.looking}</Empty>
      ) : devices.length === 0 ? (
        <Empty icon="usb">{tx.none}</Empty>
      ) : (
        <div class="device-list" role="radiogroup" aria-label={tx.targetDevice}>
          {devices.map((d) => (
            <DeviceCard
              key={deviceKey(d)}
              d={d}
              selected={deviceKey(d) === targetKey}
              paused={paused}
              onSelect={onSelect}
              onFlash={onFlash}
            />
          ))}
        </div>
      )}
    </Panel>
  );
}

function DeviceCard(props: {
  d: UsbDev;
  selected: boolean;
  paused: boolean;
  onSelect: (d: UsbDev) => void;
  onFlash: (d: UsbDev) => void;
}) {
  const { d, selected, onSelect } = props;
  const [open, setOpen] = useState(false);
  const boot = isBootloader(d);
  const lang = useLang();
  const tx = DEVICES_TEXTS.of(lang);
  const title = deviceTitle(d, lang);
  const id = unitIdent(d, null, lang);
  return (
    <div class={'device' + (selected ? ' is-selected' : '')}>
      <div class="device-main">
        <button
          type="button"
          role="radio"
          aria-checked={selected}
          class="device-select"
          onClick={() => onSelect(d)}
          aria-label={tx.useAsTarget(id.text)}
        >
          <span class="radio" aria-hidden="true" />
        </button>
        <div class="device-title">
          <span class={'badge ' + (boot ? 'badge-boot' : 'badge-app')}>{boot ? tx.bootloader : tx.appMode}</span>
          <strong>{title.title}</strong>
          {title.hint ? <span class="muted small">({title.hint})</span> : null}
          {d.serial ? <span class="mono ident serial">{d.serial}</span> : null}
          {selected ? (
            <span class="target-tag">
              <Icon name="target" />
              {tx.target}
            </span>
          ) : null}
        </div>
        <DeviceFacts d={d} />
        <div class="device-more">
          {boot ? (
            <Button kind="primary" icon="bolt" disabled={props.paused} onClick={() => props.onFlash(d)}>
              {tx.flashIt}
            </Button>
          ) : null}
          <Button kind="quiet" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
            <Icon name="chevron" class={open ? 'rot' : ''} />
            {tx.interfaces(d.interfaces.length)}
          </Button>
        </div>
      </div>
      {open ? (
        d.interfaces.length === 0 ? (
          <p class="muted small iface-empty">{tx.noInterfaces}</p>
        ) : (
          <Scroll label={tx.interfacesOf(id.name)}>
            <table class="table compact iface-table">
              <thead>
                <tr>
                  <th scope="col">{tx.iface}</th>
                  <th scope="col">{tx.cls}</th>
                  <th scope="col">{tx.subclass}</th>
                  <th scope="col">{tx.protocol}</th>
                  <th scope="col" class="num">
                    {tx.endpoints}
                  </th>
                </tr>
              </thead>
              <tbody>
                {d.interfaces.map((i, n) => (
                  <tr key={n}>
                    <td>{i.number}</td>
                    <td>
                      0x{hex2(i.class)} <span class="muted">{className(i.class, tx)}</span>
                    </td>
                    <td class="mono">0x{hex2(i.subclass)}</td>
                    <td class="mono">0x{hex2(i.protocol)}</td>
                    <td class="num">{i.endpoints}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </Scroll>
        )
      ) : null}
    </div>
  );
}

function DeviceFacts({ d }: { d: UsbDev }) {
  const lang = useLang();
  const tx = DEVICES_TEXTS.of(lang);
  const id = unitIdent(d, null, lang);
  const boot = isBootloader(d);
  return (
    <dl class="device-facts">
      <div>
        <dt>{tx.busAddress}</dt>
        <dd class="mono ident">{id.at}</dd>
      </div>
      <div>
        <dt>VID:PID</dt>
        <dd class="mono ident">{id.ids}</dd>
      </div>
      <div>
        <dt>{tx.manufacturer}</dt>
        <dd>{d.manufacturer || <span class="muted">—</span>}</dd>
      </div>
      <div>
        <dt>{tx.serial}</dt>
        <dd class="mono ident">{d.serial || <span class="muted">{boot ? tx.noneInBootloader : '—'}</span>}</dd>
      </div>
      <div>
        <dt>{tx.hidInterface}</dt>
        <dd>{d.hid_interface === null ? <span class="muted">{tx.none_}</span> : d.hid_interface}</dd>
      </div>
      <div>
        <dt>{tx.reportsOver}</dt>
        <dd>
          {d.hid_interface === null ? <span class="muted">—</span> : d.hid_control_only ? tx.controlOnly : tx.interrupt}
        </dd>
      </div>
    </dl>
  );
}
