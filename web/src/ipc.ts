// The page's side of the IPC channel: commands with JSON arguments answered by JSON values or raw
// bytes, and named events pushed by the native side. The shell injects window.__OSTREL__; tests
// hand the viewer a fake with the same shape.

export interface Ipc {
  invoke<T = unknown>(command: string, args?: unknown): Promise<T>;
  /** A command whose reply is raw bytes. */
  invokeBytes(command: string, args?: unknown): Promise<ArrayBuffer>;
  /**
   * The same, read into `lent` when it is large enough (else into a new buffer, which the byte
   * channel makes with room to spare when `lent` is a buffer, even an empty one): the reply's bytes
   * as a view from the start of its buffer. A page that reads many large replies in turn lends the
   * buffer of the last one, so that it keeps writing into memory it has already touched.
   */
  invokeInto?(command: string, args: unknown, lent: ArrayBuffer | null): Promise<Uint8Array>;
  listen(event: string, handler: (payload: any) => void): () => void;
}

interface Bridge {
  invoke(command: string, args?: unknown, options?: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  /** How byte replies travel: "native" through the shell's web-process module, else "scheme". */
  transport?: string;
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

function notBytes(command: string, reply: unknown): Error {
  return new Error(`${command} replied ${reply === null ? 'null' : typeof reply} where bytes were expected`);
}

export function ipcOver(bridge: Bridge): Ipc {
  return {
    invoke: <T>(command: string, args?: unknown) => bridge.invoke(command, args ?? {}) as Promise<T>,
    // `bytes` lets the shell carry the reply on its byte channel when the page has one.
    async invokeBytes(command: string, args?: unknown) {
      const reply = await bridge.invoke(command, args ?? {}, { bytes: true });
      if (reply instanceof ArrayBuffer) return reply;
      throw notBytes(command, reply);
    },
    async invokeInto(command: string, args: unknown, lent: ArrayBuffer | null) {
      const reply = await bridge.invoke(command, args ?? {}, { bytes: true, into: lent });
      if (reply instanceof Uint8Array) return reply;
      if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
      throw notBytes(command, reply);
    },
    listen: (event, handler) => bridge.listen(event, handler),
  };
}

export function nativeIpc(): Ipc | null {
  return typeof window !== 'undefined' && window.__OSTREL__ ? ipcOver(window.__OSTREL__) : null;
}
