import { render } from 'preact';
import { App } from './app';
import { connectBridge, installDragRegions } from './bridge/bridge';
import { installStateHook } from './state-hook';
import './style.css';

connectBridge();
installDragRegions();
installStateHook();
render(<App />, document.getElementById('app')!);
