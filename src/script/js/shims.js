// Standard globals the engine lacks, corrected wording of errors, and the timer queue that the host
// drives between promise jobs. Evaluated once per script context, before the Intl layer.
(function () {
  "use strict";
  const g = globalThis;
  const define = (target, name, value) =>
    Object.defineProperty(target, name, { value, writable: true, enumerable: false, configurable: true });

  // ---- Text encoding -------------------------------------------------------------------------

  function utf8Encode(s) {
    const out = [];
    for (const ch of s) {
      const c = ch.codePointAt(0);
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 0x3f));
      else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
      else
        out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 0x3f), 0x80 | ((c >> 6) & 0x3f),
                 0x80 | (c & 0x3f));
    }
    return new Uint8Array(out);
  }

  function bytesOf(buf) {
    if (buf instanceof ArrayBuffer) return new Uint8Array(buf);
    if (ArrayBuffer.isView(buf)) return new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength);
    return new Uint8Array(buf);
  }

  // Decodes by the lead byte alone; a continuation byte missing at the end counts as 0.
  function utf8Decode(bytes) {
    const n = bytes.length;
    const at = (i) => (i < n ? bytes[i] & 0x3f : 0);
    let out = "";
    let chunk = [];
    for (let i = 0; i < n; ) {
      const b = bytes[i];
      let c;
      if (b < 0x80) { c = b; i += 1; }
      else if (b < 0xe0) { c = ((b & 0x1f) << 6) | at(i + 1); i += 2; }
      else if (b < 0xf0) { c = ((b & 0x0f) << 12) | (at(i + 1) << 6) | at(i + 2); i += 3; }
      else { c = ((b & 0x07) << 18) | (at(i + 1) << 12) | (at(i + 2) << 6) | at(i + 3); i += 4; }
      chunk.push(c > 0x10ffff ? 0xfffd : c);
      if (chunk.length >= 8192) { out += String.fromCodePoint.apply(null, chunk); chunk = []; }
    }
    return out + String.fromCodePoint.apply(null, chunk);
  }

  class TextEncoder {
    get encoding() { return "utf-8"; }
    encode(s = "") { return utf8Encode(String(s)); }
    encodeInto(s, dest) {
      const str = String(s);
      const bytes = utf8Encode(str);
      const written = Math.min(bytes.length, dest.length);
      dest.set(bytes.subarray(0, written));
      return { read: str.length, written };
    }
  }

  class TextDecoder {
    constructor(encoding = "utf-8") { this.encoding = encoding; }
    decode(buf) { return buf ? utf8Decode(bytesOf(buf)) : ""; }
  }

  // ---- FormData ------------------------------------------------------------------------------

  class FormData {
    constructor() { this._entries = []; }
    append(k, v) { this._entries.push([String(k), v]); }
    set(k, v) { this.delete(k); this.append(k, v); }
    get(k) { const e = this._entries.find((x) => x[0] === k); return e ? e[1] : null; }
    getAll(k) { return this._entries.filter((x) => x[0] === k).map((x) => x[1]); }
    has(k) { return this._entries.some((x) => x[0] === k); }
    delete(k) { this._entries = this._entries.filter((x) => x[0] !== k); }
    *entries() { for (const e of this._entries) yield [e[0], e[1]]; }
    *keys() { for (const e of this._entries) yield e[0]; }
    *values() { for (const e of this._entries) yield e[1]; }
    [Symbol.iterator]() { return this.entries(); }
  }

  // ---- Timers: one queue per context, driven by the host -------------------------------------

  const timers = new Map();
  let nextId = 1;
  const toInt32 = (v) => (Number(v) | 0);

  function setTimeout(fn, delay = 0, ...args) {
    if (typeof fn !== "function") return 0;
    const id = nextId++;
    timers.set(id, { due: Date.now() + Math.max(0, toInt32(delay)), fn, args, every: null });
    return id;
  }
  function setInterval(fn, delay = 0, ...args) {
    if (typeof fn !== "function") return 0;
    const id = nextId++;
    const every = Math.max(1, toInt32(delay));
    timers.set(id, { due: Date.now() + every, fn, args, every });
    return id;
  }
  function setImmediate(fn, ...args) { return setTimeout(fn, 0, ...args); }
  function clearTimeout(id) { timers.delete(id); }

  function nextDue() {
    let due = -1;
    for (const t of timers.values()) if (due < 0 || t.due < due) due = t.due;
    return due;
  }
  function runDue() {
    const now = Date.now();
    let ran = 0;
    for (const [id, t] of Array.from(timers)) {
      if (t.due > now || timers.get(id) !== t) continue;
      if (t.every === null) timers.delete(id);
      else t.due = now + t.every;
      ran++;
      try {
        t.fn.apply(undefined, t.args);
      } catch (e) {
        if (g.__cx_error === undefined) g.__cx_error = errorText(e);
      }
    }
    return ran;
  }

  // ---- Streams (the subset scripts use) ------------------------------------------------------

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
      const encoder = new TextEncoder();
      super({ transform(chunk, c) { c.enqueue(encoder.encode(String(chunk))); } });
      this.encoding = "utf-8";
    }
  }

  class TextDecoderStream extends TransformStream {
    constructor(encoding = "utf-8") {
      const decoder = new TextDecoder(encoding);
      super({ transform(chunk, c) { c.enqueue(decoder.decode(chunk)); } });
      this.encoding = encoding;
    }
  }

  // ---- Error wording -------------------------------------------------------------------------

  function errorText(e) {
    let m = String((e && e.message) || e);
    m = m.replace(/cannot read property '([^']*)' of (undefined|null)/g,
                  "Cannot read properties of $2 (reading '$1')");
    m = m.replace(/cannot set property '([^']*)' of (undefined|null)/g,
                  "Cannot set properties of $2 (setting '$1')");
    m = m.replace(/cannot convert (undefined|null) to object/g, "Cannot convert $1 to object");
    if (m === "not a function") m = "is not a function";
    const token = /^unexpected token in expression: '(.+)'$/s.exec(m);
    if (token) m = "Unexpected token '" + token[1] + "'";
    m = m.replace(/Cannot read properties of (undefined|null) \(reading 'Symbol\.iterator'\)/g,
                  "$1 is not iterable");
    return m;
  }

  // ---- JSON.parse and Date wording -----------------------------------------------------------

  const engineParse = JSON.parse;
  function parseMessage(src) {
    const s = String(src);
    if (s.trim() === "") return "Unexpected end of JSON input";
    const snippet = s.length <= 20 ? '"' + s + '"' : '"' + s.slice(0, 10) + '"...';
    if (s === "undefined" || s === "NaN" || s === "Infinity") return snippet + " is not valid JSON";
    const first = s.trimStart()[0];
    if (first === "[" || first === "{" || first === '"') return snippet + " is not valid JSON";
    let token = first;
    const word = first === "t" ? "true" : first === "f" ? "false" : first === "n" ? "null" : null;
    if (word) {
      const rest = s.trimStart();
      let i = 0;
      while (i < word.length && i < rest.length && rest[i] === word[i]) i++;
      token = i < rest.length ? rest[i] : first;
    }
    return "Unexpected token '" + token + "', " + snippet + " is not valid JSON";
  }
  define(JSON, "parse", function parse(text, reviver) {
    try {
      return engineParse(text, reviver);
    } catch (e) {
      throw new SyntaxError(parseMessage(text));
    }
  });

  const engineToISOString = Date.prototype.toISOString;
  define(Date.prototype, "toISOString", function toISOString() {
    if (!Number.isFinite(this.getTime())) throw new RangeError("Invalid time value");
    return engineToISOString.call(this);
  });

  // ---- Buffer: the module's own, loaded on first use and made to accept the old forms ---------

  const shadow = Object.create(null);
  const loadBufferModule = g.__cx_buffer_module;
  delete g.__cx_buffer_module;
  let compat;

  function describeReceived(value) {
    if (value === null) return "null";
    if (value === undefined) return "undefined";
    if (typeof value === "object") {
      const ctor = value.constructor;
      return "an instance of " + ((ctor && ctor.name) || "Object");
    }
    return "type " + typeof value;
  }

  function adaptBuffer(M) {
    if (typeof M !== "function") return M;
    if (typeof M.from === "function") {
      const moduleFrom = M.from;
      M.from = function from(value, ...rest) {
        const accepted = typeof value === "string" ||
          (value !== null && typeof value === "object" &&
           (Array.isArray(value) || ArrayBuffer.isView(value) || value instanceof ArrayBuffer ||
            typeof value.length === "number"));
        if (!accepted) {
          throw new TypeError("The first argument must be of type string or an instance of Buffer, ArrayBuffer, " +
                              "or Array or an Array-like Object. Received " + describeReceived(value));
        }
        return moduleFrom.call(M, value, ...rest);
      };
    }
    function Buffer(value, encoding) {
      if (typeof value === "number") return M.alloc(value);
      return arguments.length > 1 && encoding !== undefined ? M.from(value, encoding) : M.from(value);
    }
    Object.setPrototypeOf(Buffer, M);
    Buffer.prototype = M.prototype;
    return Buffer;
  }

  function bufferValue() {
    if (compat === undefined) compat = adaptBuffer(loadBufferModule());
    return compat;
  }
  // Reading `Buffer` (bare, through the shadow, or on the global) loads the module once; assigning
  // it replaces the accessor with the value.
  function lazyBuffer(target, enumerable) {
    Object.defineProperty(target, "Buffer", {
      get() {
        const value = bufferValue();
        Object.defineProperty(target, "Buffer", { value, writable: true, enumerable, configurable: true });
        return value;
      },
      set(value) {
        Object.defineProperty(target, "Buffer", { value, writable: true, enumerable, configurable: true });
      },
      enumerable,
      configurable: true,
    });
  }
  if (typeof loadBufferModule === "function") {
    lazyBuffer(g, false);
    lazyBuffer(shadow, true);
  }

  // ---- Publish ---------------------------------------------------------------------------------

  const globals = {
    TextEncoder, TextDecoder, FormData,
    ReadableStream, WritableStream, TransformStream, TextEncoderStream, TextDecoderStream,
    setTimeout, setInterval, setImmediate,
    clearTimeout, clearInterval: clearTimeout, clearImmediate: clearTimeout,
    __cx_next_due: nextDue, __cx_run_due: runDue, __cx_clear_timers: () => timers.clear(),
    __cx_err: errorText, __cxShadow: shadow,
  };
  for (const name of Object.keys(globals)) define(g, name, globals[name]);
})();
