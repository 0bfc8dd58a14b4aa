import { closeWindow } from '../bridge/bridge';
import { closeConfirmStore, useStore } from '../stores';
import { ButtonDark, ButtonGD } from './Buttons';

/** The question asked before closing during an update (see requestClose). */
export function CloseConfirm() {
  const open = useStore(closeConfirmStore);
  if (!open) return null;
  return (
    <div class="close-confirm" data-testid="close-confirm">
      <div class="close-confirm__panel" role="alertdialog" aria-modal="true">
        <p class="close-confirm__text" data-testid="close-confirm-text">
          An update is running. Closing now leaves the controller in update mode; you can update it again after a
          replug.
        </p>
        <div class="close-confirm__buttons">
          <ButtonGD onClick={() => closeConfirmStore.hide()}>Keep updating</ButtonGD>
          <ButtonDark onClick={closeWindow}>Close anyway</ButtonDark>
        </div>
      </div>
    </div>
  );
}
