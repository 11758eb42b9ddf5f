import { render } from 'preact';
import { App } from './app';
import { loadSprite } from './ui';
import './styles.css';

loadSprite();
render(<App />, document.getElementById('root')!);
