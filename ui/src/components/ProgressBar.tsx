import { isFailed } from '../constants';
import { deviceStore, useStore } from '../stores';

export function ProgressBar() {
  const { deviceState, progressState } = useStore(deviceStore);
  const failed = isFailed(deviceState);
  const n = failed ? 0 : progressState;
  return (
    <div
      class="progress-bar"
      style={{ opacity: failed ? 0 : 1 }}
      data-testid="progress-bar"
      role="progressbar"
      aria-label="Update progress"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={n}
      aria-hidden={failed ? 'true' : undefined}
    >
      <div class="progress-bar__track">
        <div
          class="progress-bar__fill"
          data-testid="progress-fill"
          style={{ width: `${n}%`, opacity: n < 1 ? 0 : 1 }}
        />
      </div>
      <div class="progress-bar__label" data-testid="progress-label">{`${n}%`}</div>
    </div>
  );
}
