import './devices.css';
import { useState } from 'preact/hooks';
import { hex2, hex4 } from '../../lib/hex';
import { deviceTitle } from '../../lib/unit';
import { deviceKey, deviceName, isBootloader, type UsbDev } from '../../types';
import { Button, Empty, ErrorNote, Icon, Panel, Scroll } from '../../ui';

const CLASS_NAMES: Record<number, string> = {
  1: 'Audio',
  3: 'HID',
  0xff: 'Vendor specific',
  0xfe: 'Application specific',
  2: 'Communications',
  0x0a: 'CDC data',
};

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
  return (
    <Panel
      id="devices"
      title="Devices"
      icon="usb"
      actions={
        <>
          <span class="muted small" role="status">
            {paused ? 'Refresh paused while a flash runs' : 'Refreshes every 3 s'}
          </span>
          <Button icon="refresh" busy={listing} disabled={paused} onClick={onRefresh}>
            Refresh
          </Button>
        </>
      }
    >
      <ErrorNote error={error} title="The device list could not be read" />
      {devices === null ? (
        <Empty icon="usb">Looking for controllers…</Empty>
      ) : devices.length === 0 ? (
        <Empty icon="usb">
          No controller is attached. Connect one over USB; it appears here within a few seconds. Controllers in
          application mode are 8888:xxxx, the bootloader is 0000:2244. The target is followed by its serial number when
          it restarts at a new address.
        </Empty>
      ) : (
        <div class="device-list" role="radiogroup" aria-label="Target device">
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
  const title = deviceTitle(d);
  return (
    <div class={'device' + (selected ? ' is-selected' : '')}>
      <div class="device-main">
        <button
          type="button"
          role="radio"
          aria-checked={selected}
          class="device-select"
          onClick={() => onSelect(d)}
          aria-label={`Use ${deviceName(d)}${d.serial ? ' ' + d.serial : ''} at bus ${d.bus} address ${d.address} as the target`}
        >
          <span class="radio" aria-hidden="true" />
        </button>
        <div class="device-title">
          <span class={'badge ' + (boot ? 'badge-boot' : 'badge-app')}>{boot ? 'Bootloader' : 'Application mode'}</span>
          <strong>{title.title}</strong>
          {title.hint ? <span class="muted small">({title.hint})</span> : null}
          {d.serial ? <span class="mono ident serial">{d.serial}</span> : null}
          {selected ? (
            <span class="target-tag">
              <Icon name="target" />
              Target
            </span>
          ) : null}
        </div>
        <dl class="device-facts">
          <div>
            <dt>Bus:address</dt>
            <dd class="mono ident">
              {d.bus}:{d.address}
            </dd>
          </div>
          <div>
            <dt>VID:PID</dt>
            <dd class="mono ident">
              {hex4(d.vendor_id)}:{hex4(d.product_id)}
            </dd>
          </div>
          <div>
            <dt>Manufacturer</dt>
            <dd>{d.manufacturer || <span class="muted">—</span>}</dd>
          </div>
          <div>
            <dt>Serial</dt>
            <dd class="mono ident">{d.serial || <span class="muted">{boot ? 'none in the bootloader' : '—'}</span>}</dd>
          </div>
          <div>
            <dt>HID interface</dt>
            <dd>{d.hid_interface === null ? <span class="muted">none</span> : d.hid_interface}</dd>
          </div>
          <div>
            <dt>Reports over</dt>
            <dd>
              {d.hid_interface === null ? (
                <span class="muted">—</span>
              ) : d.hid_control_only ? (
                'control pipe only'
              ) : (
                'interrupt endpoints'
              )}
            </dd>
          </div>
        </dl>
        <div class="device-more">
          {boot ? (
            <Button kind="primary" icon="bolt" disabled={props.paused} onClick={() => props.onFlash(d)}>
              Flash it
            </Button>
          ) : null}
          <Button kind="quiet" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
            <Icon name="chevron" class={open ? 'rot' : ''} />
            Interfaces ({d.interfaces.length})
          </Button>
        </div>
      </div>
      {open ? (
        d.interfaces.length === 0 ? (
          <p class="muted small iface-empty">The active configuration could not be read, or it has no interfaces.</p>
        ) : (
          <Scroll label={`Interfaces of ${deviceName(d)}`}>
            <table class="table compact iface-table">
              <thead>
                <tr>
                  <th scope="col">Interface</th>
                  <th scope="col">Class</th>
                  <th scope="col">Subclass</th>
                  <th scope="col">Protocol</th>
                  <th scope="col" class="num">
                    Endpoints
                  </th>
                </tr>
              </thead>
              <tbody>
                {d.interfaces.map((i, n) => (
                  <tr key={n}>
                    <td>{i.number}</td>
                    <td>
                      0x{hex2(i.class)} <span class="muted">{CLASS_NAMES[i.class] ?? ''}</span>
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
