// A stand-in for the native shell, for tests. It records every message the
// page posts, answers each backend command with null (or with a failure set
// by `fail`) on a later task, as the real shell does, and lets a test emit
// events. Self-contained on purpose: browser tests inject its source text
// before the page's own script runs.
export function installRecordingShell(target) {
  const messages = [];
  const failures = new Map();
  const held = new Set();
  const heldAnswers = [];
  const shell = {
    reportState: true,
    testHooks: true,
    post(text) {
      const message = JSON.parse(text);
      messages.push(message);
      if (message.cmd.startsWith('shell:')) return;
      const answer = failures.has(message.cmd)
        ? { id: message.id, ok: false, error: failures.get(message.cmd) }
        : { id: message.id, ok: true, value: null };
      if (held.has(message.cmd)) heldAnswers.push(answer);
      else setTimeout(() => shell.receive && shell.receive(JSON.stringify(answer)), 0);
    },
  };
  const recording = {
    messages,
    /** Backend commands invoked so far, in order, without shell requests. */
    commands() {
      return messages.filter((m) => !m.cmd.startsWith('shell:'));
    },
    shellRequests(cmd) {
      return messages.filter((m) => m.cmd === cmd);
    },
    emit(event, payload) {
      shell.receive && shell.receive({ event, payload });
    },
    fail(cmd, error) {
      failures.set(cmd, error);
    },
    /** Keeps the answers to `cmd` back until `release` is called. */
    hold(cmd) {
      held.add(cmd);
    },
    release() {
      held.clear();
      for (const answer of heldAnswers.splice(0)) shell.receive && shell.receive(answer);
    },
    clear() {
      messages.length = 0;
    },
  };
  target.__TERVANE__ = shell;
  target.__TERVANE_RECORDING__ = recording;
  return recording;
}
