import { render } from 'preact';
import { App } from './app';
import { answerCloseRequests, connectBridge, installDragRegions } from './bridge/bridge';
import { installStateHook } from './state-hook';
import { askBeforeClosing } from './stores';
import './style.css';

// A file dropped on the window would otherwise replace the page with the file.
function ignoreFileDrops(): void {
  for (const type of ['dragover', 'drop']) document.addEventListener(type, (event) => event.preventDefault());
}

connectBridge();
answerCloseRequests(askBeforeClosing);
ignoreFileDrops();
installDragRegions();
installStateHook();
render(<App />, document.getElementById('app')!);
