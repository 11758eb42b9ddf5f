// Shared styles first, so each panel's own sheet (imported with it) comes after them.
import './styles/tokens.css';
import './styles/layout.css';
import './styles/controls.css';
import { render } from 'preact';
import { Root } from './root';
import { loadSprite } from './ui';

loadSprite();
render(<Root />, document.getElementById('root')!);
