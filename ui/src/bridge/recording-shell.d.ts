import type { InvokeMessage } from './bridge';

export interface Recording {
  messages: InvokeMessage[];
  commands(): InvokeMessage[];
  shellRequests(cmd: string): InvokeMessage[];
  emit(event: string, payload: unknown): void;
  fail(cmd: string, error: string): void;
  hold(cmd: string): void;
  release(): void;
  clear(): void;
}

export function installRecordingShell(target: object): Recording;
