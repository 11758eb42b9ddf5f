// The flash in one line for the sidebar: running, or how the last one ended.

import type { Lang } from '../../lib/i18n';
import type { FlashState } from './flashJob';
import { phaseText } from './phase';
import { dryRun, verdict } from './record';
import { FLASH_TEXTS } from './texts';

export interface FlashStatus {
  cls: 'busy' | 'ok' | 'amber' | 'bad';
  icon: 'check' | 'info' | 'warn' | null;
  text: string;
}

export function flashStatus({ run, job, flashing }: FlashState, lang: Lang = 'en'): FlashStatus | null {
  if (!run || !job) return null;
  const text = phaseText(run, dryRun(run, job), lang);
  if (flashing) return { cls: 'busy', icon: null, text };
  const tone = verdict(run, job, lang)?.tone;
  // A dry run or a flash that wrote nothing leaves the unit in its bootloader: no green tick for that.
  const cls = tone === 'ok' ? 'ok' : tone === 'amber' ? 'amber' : 'bad';
  return {
    cls,
    icon: cls === 'ok' ? 'check' : cls === 'amber' ? 'info' : 'warn',
    text: FLASH_TEXTS.of(lang).lastFlash(text.toLowerCase()),
  };
}
