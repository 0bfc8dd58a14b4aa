import { useLayoutEffect, useRef } from 'preact/hooks';
import { closeWindow } from '../bridge/bridge';
import { closeConfirmStore, useStore } from '../stores';
import { ButtonDark, ButtonGD } from './Buttons';

const keepUpdating = () => closeConfirmStore.hide();

/**
 * A modal question while it is open: focus moves to "Keep updating", Tab and
 * Shift+Tab stay among its buttons, Escape answers "Keep updating", and focus
 * goes back where it was once the question has gone.
 */
function useModalFocus(panel: { current: HTMLElement | null }): void {
  // Before the browser handles another key, so no Tab slips past the question.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const buttons = () => [...(panel.current?.querySelectorAll<HTMLElement>('[role="button"]') ?? [])];
    buttons()[0]?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        keepUpdating();
      } else if (event.key === 'Tab') {
        event.preventDefault();
        const list = buttons();
        const at = list.indexOf(document.activeElement as HTMLElement);
        const step = event.shiftKey ? -1 : 1;
        list[(at + step + list.length) % list.length]?.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (before?.isConnected && before !== document.body) before.focus();
    };
  }, []);
}

function Question() {
  const panel = useRef<HTMLDivElement>(null);
  useModalFocus(panel);
  return (
    <div class="close-confirm" data-testid="close-confirm">
      <div
        class="close-confirm__panel"
        role="alertdialog"
        aria-modal="true"
        aria-label="Close the updater?"
        aria-describedby="close-confirm-text"
        ref={panel}
      >
        <p class="close-confirm__text" id="close-confirm-text" data-testid="close-confirm-text">
          An update is running. Closing now leaves the controller in update mode; you can update it again after a
          replug.
        </p>
        <div class="close-confirm__buttons">
          <ButtonGD onClick={keepUpdating}>Keep updating</ButtonGD>
          <ButtonDark onClick={() => closeWindow(true)}>Close anyway</ButtonDark>
        </div>
      </div>
    </div>
  );
}

/** The question asked before closing during an update (see requestClose). */
export function CloseConfirm() {
  const open = useStore(closeConfirmStore);
  return open ? <Question /> : null;
}
