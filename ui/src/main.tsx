import { render } from 'preact';
import { App, deviceScreens } from './app';
import { announceReady, answerCloseRequests, connectBridge, installDragRegions } from './bridge/bridge';
import { resumeRunningUpdate } from './resume';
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
resumeRunningUpdate(deviceScreens);
render(<App />, document.getElementById('app')!);
announceReady();
