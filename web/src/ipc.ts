// The page's side of the IPC channel: commands with JSON arguments answered by JSON values or raw
// bytes, and named events pushed by the native side. The shell injects window.__OSTREL__; tests
// hand the viewer a fake with the same shape.

export interface Ipc {
  invoke<T = unknown>(command: string, args?: unknown): Promise<T>;
  /** A command whose reply is raw bytes. */
  invokeBytes(command: string, args?: unknown): Promise<ArrayBuffer>;
  listen(event: string, handler: (payload: any) => void): () => void;
}

interface Bridge {
  invoke(command: string, args?: unknown, options?: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __OSTREL__?: Bridge;
  }
}

/** A rejection of the native side is a JSON string written for the user; anything else is a fault. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export function ipcOver(bridge: Bridge): Ipc {
  return {
    invoke: <T>(command: string, args?: unknown) => bridge.invoke(command, args ?? {}) as Promise<T>,
    async invokeBytes(command: string, args?: unknown) {
      const reply = await bridge.invoke(command, args ?? {});
      if (reply instanceof ArrayBuffer) return reply;
      throw new Error(`${command} replied ${reply === null ? 'null' : typeof reply} where bytes were expected`);
    },
    listen: (event, handler) => bridge.listen(event, handler),
  };
}

export function nativeIpc(): Ipc | null {
  return typeof window !== 'undefined' && window.__OSTREL__ ? ipcOver(window.__OSTREL__) : null;
}
