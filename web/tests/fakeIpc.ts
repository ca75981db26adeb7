// A stand-in for the native side: commands answered by handlers, events emitted by the test.
import type { Ipc } from '../src/ipc';

export type Handler = (args: any) => unknown;

export class FakeIpc implements Ipc {
  calls: { command: string; args: any }[] = [];
  private listeners = new Map<string, ((p: any) => void)[]>();

  constructor(public handlers: Record<string, Handler> = {}) {}

  async invoke<T>(command: string, args?: unknown): Promise<T> {
    this.calls.push({ command, args });
    const h = this.handlers[command];
    if (!h) throw `Command ${command} not found`;
    return (await h(args)) as T;
  }

  /** Set by a test to stand for the byte channel that reads replies into lent buffers. */
  invokeInto?: (command: string, args: unknown, lent: ArrayBuffer | null) => Promise<Uint8Array>;

  async invokeBytes(command: string, args?: unknown): Promise<ArrayBuffer> {
    const v = await this.invoke(command, args);
    if (!(v instanceof ArrayBuffer)) throw new Error(`${command} did not reply bytes`);
    return v;
  }

  listen(event: string, handler: (p: any) => void): () => void {
    const list = this.listeners.get(event) ?? [];
    list.push(handler);
    this.listeners.set(event, list);
    return () => {
      const l = this.listeners.get(event) ?? [];
      l.splice(l.indexOf(handler), 1);
    };
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.length ?? 0;
  }

  count(command: string): number {
    return this.calls.filter((c) => c.command === command).length;
  }
}

export const tick = () => new Promise<void>((r) => setTimeout(r, 0));

/** A promise and its resolve/reject, to let a test decide when a reply arrives. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}
