// Streams, the subset scripts use: ReadableStream (async-iterable, pipeThrough), WritableStream,
// TransformStream and the text encoder and decoder streams. Built on first use.
(function () {
  "use strict";
  const g = globalThis;

  class ReadableStream {
    constructor(source = {}) {
      this._queue = [];
      this._closed = false;
      this._error = undefined;
      this._errored = false;
      this._waiters = [];
      const stream = this;
      this._controller = {
        enqueue(chunk) { stream._queue.push(chunk); stream._wake(); },
        close() { stream._closed = true; stream._wake(); },
        error(e) { stream._errored = true; stream._error = e; stream._wake(); },
      };
      if (source && typeof source.start === "function") source.start(this._controller);
    }
    _wake() {
      const waiters = this._waiters;
      this._waiters = [];
      for (const w of waiters) w();
    }
    _read() {
      return new Promise((resolve, reject) => {
        const attempt = () => {
          if (this._errored) return reject(this._error);
          if (this._queue.length) return resolve({ value: this._queue.shift(), done: false });
          if (this._closed) return resolve({ value: undefined, done: true });
          this._waiters.push(attempt);
        };
        attempt();
      });
    }
    getReader() {
      return {
        read: () => this._read(),
        releaseLock() {},
        cancel: async () => { this._controller.close(); },
      };
    }
    pipeThrough(t) {
      const writer = t.writable.getWriter();
      const reader = this.getReader();
      (async () => {
        try {
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            await writer.write(value);
          }
          await writer.close();
        } catch (e) {
          t.readable._controller.error(e);
        }
      })();
      return t.readable;
    }
    async *[Symbol.asyncIterator]() {
      const reader = this.getReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        yield value;
      }
    }
  }

  class WritableStream {
    constructor(sink = {}) { this._sink = sink || {}; }
    getWriter() {
      const sink = this._sink;
      const call = async (name, arg) => {
        if (typeof sink[name] === "function") await sink[name](arg);
      };
      return {
        write: (chunk) => call("write", chunk),
        close: () => call("close"),
        abort: (reason) => call("abort", reason),
        releaseLock() {},
      };
    }
  }

  class TransformStream {
    constructor(transformer = {}) {
      const tr = transformer || {};
      this.readable = new ReadableStream();
      const out = this.readable._controller;
      const controller = {
        enqueue: (chunk) => out.enqueue(chunk),
        terminate: () => out.close(),
        error: (e) => out.error(e),
      };
      this.writable = new WritableStream({
        write: async (chunk) => {
          if (typeof tr.transform === "function") await tr.transform(chunk, controller);
          else out.enqueue(chunk);
        },
        close: async () => {
          if (typeof tr.flush === "function") await tr.flush(controller);
          out.close();
        },
      });
    }
  }

  class TextEncoderStream extends TransformStream {
    constructor() {
      const encoder = new g.TextEncoder();
      super({ transform(chunk, c) { c.enqueue(encoder.encode(String(chunk))); } });
      this.encoding = "utf-8";
    }
  }

  class TextDecoderStream extends TransformStream {
    constructor(encoding = "utf-8") {
      const decoder = new g.TextDecoder(encoding);
      super({ transform(chunk, c) { c.enqueue(decoder.decode(chunk)); } });
      this.encoding = encoding;
    }
  }
  return { ReadableStream, WritableStream, TransformStream, TextEncoderStream, TextDecoderStream };
})();
