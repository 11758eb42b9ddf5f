import { addr32 } from '../../lib/hex';
import { groupDigits } from '../../lib/format';
import { useTexts } from '../../lib/i18n';
import type { MvaInfo } from '../../types';
import { Scroll } from '../../ui';
import { layoutFlashMap } from './flashmap';
import { FIRMWARE_TEXTS } from './texts';

const REGION_CLASS: Record<string, string> = {
  FlashBoot: 'r-boot',
  Code: 'r-code',
  Const: 'r-const',
  Config: 'r-config',
};

export function FlashMap({ info }: { info: MvaInfo }) {
  const tx = useTexts(FIRMWARE_TEXTS);
  const map = layoutFlashMap(info.mva.flash_map, { minWidth: 2.5 });
  if (map.segments.length === 0) return <p class="muted">{tx.noMap}</p>;
  const laneH = 34;
  return (
    <div>
      <div
        class="fmap"
        style={{ height: `${map.lanes * laneH + 8}px` }}
        role="img"
        aria-label={tx.mapLabel(addr32(map.lo), addr32(map.hi))}
      >
        {map.gaps.map((g, i) => (
          <div
            key={'g' + i}
            class={'fmap-gap' + (g.shortened ? ' is-short' : '')}
            style={{ left: `${g.left}%`, width: `${g.width}%` }}
            title={tx.gapTitle(addr32(g.start), addr32(g.end), groupDigits(g.end - g.start))}
          >
            {g.shortened ? <span aria-hidden="true">≈</span> : null}
          </div>
        ))}
        {map.segments.map((s, i) => (
          <div
            key={'s' + i}
            class={'fmap-seg ' + (REGION_CLASS[s.name] ?? 'r-other') + (s.size === 0 ? ' is-empty' : '')}
            style={{
              left: `${s.left}%`,
              width: `${s.width}%`,
              top: `${4 + s.lane * laneH}px`,
              height: `${laneH - 6}px`,
            }}
            title={tx.segTitle(s.name, addr32(s.start), addr32(s.end), groupDigits(s.size))}
          >
            <span>{s.name}</span>
          </div>
        ))}
        {map.overlaps.map((o, i) => (
          <div
            key={'o' + i}
            class="fmap-overlap"
            style={{ left: `${o.left}%`, width: `${o.width}%` }}
            title={tx.overlapTitle(addr32(o.start), addr32(o.end))}
          />
        ))}
      </div>
      <div class="fmap-axis mono small">
        <span>{addr32(map.lo)}</span>
        <span>{addr32(map.hi)}</span>
      </div>
      <Scroll label={tx.regions}>
        <table class="table compact">
          <tbody>
            {map.segments.map((s, i) => (
              <tr key={i}>
                <td>
                  <span class={'swatch ' + (REGION_CLASS[s.name] ?? 'r-other')} />
                  {s.name}
                </td>
                <td class="mono">
                  {addr32(s.start)} – {addr32(s.end)}
                </td>
                <td class="num">{tx.nBytes(groupDigits(s.size))}</td>
              </tr>
            ))}
            {map.gaps.map((g, i) => (
              <tr key={'g' + i} class="muted">
                <td>
                  <span class="swatch gap" />
                  {tx.gap}
                </td>
                <td class="mono">
                  {addr32(g.start)} – {addr32(g.end)}
                </td>
                <td class="num">
                  {tx.nBytes(groupDigits(g.end - g.start))}
                  {g.shortened ? tx.shortened : ''}
                </td>
              </tr>
            ))}
            {map.overlaps.map((o, i) => (
              <tr key={'o' + i} class="bad-text">
                <td>
                  <span class="swatch overlap" />
                  {tx.overlap}
                </td>
                <td class="mono">
                  {addr32(o.start)} – {addr32(o.end)}
                </td>
                <td class="num">
                  {o.between?.join(tx.and)}: {tx.nBytes(groupDigits(o.end - o.start))}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </Scroll>
    </div>
  );
}
