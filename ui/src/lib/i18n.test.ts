import { describe, expect, it } from 'vitest';
import { langOf } from './i18n';

describe('langOf', () => {
  it.each([
    ['vi_VN.UTF-8', 'vi'],
    ['vi-VN', 'vi'],
    ['vi', 'vi'],
    ['VI_vn', 'vi'],
    ['vi_VN@euro', 'vi'],
    ['C.UTF-8', 'en'],
    ['en_US.UTF-8', 'en'],
    ['video', 'en'],
    ['', 'en'],
    [null, 'en'],
  ])('%s -> %s', (locale, lang) => {
    expect(langOf(locale)).toBe(lang);
  });
});
