// Corrected wording of errors and of JSON.parse and toISOString failures, the timer queue that the
// host drives between promise jobs, and the Buffer of the buffer module made to accept the old
// forms. Evaluated once per script context, before the Intl layer.
(function () {
  "use strict";
  const g = globalThis;
  const define = (target, name, value) =>
    Object.defineProperty(target, name, { value, writable: true, enumerable: false, configurable: true });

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
    // Every timer due by now runs, earliest first (a stable sort keeps creation order between
    // equal times), however late the loop came round.
    const due = Array.from(timers).filter(([, t]) => t.due <= now).sort((a, b) => a[1].due - b[1].due);
    for (const [id, t] of due) {
      if (timers.get(id) !== t) continue;
      if (t.every === null) timers.delete(id);
      else t.due = now + t.every;
      ran++;
      try {
        t.fn.apply(undefined, t.args);
      } catch (e) {
        if (g.__cx_error === undefined) g.__cx_error = failedWith(e);
      }
    }
    return ran;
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

  // What a script failed with: its text, and the stack the host reads the place from.
  function failedWith(e) {
    try {
      g.__cx_error_stack = e !== null && typeof e === "object" && typeof e.stack === "string"
        ? e.stack : undefined;
    } catch (_) {
      g.__cx_error_stack = undefined;
    }
    return errorText(e);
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
    setTimeout, setInterval, setImmediate,
    clearTimeout, clearInterval: clearTimeout, clearImmediate: clearTimeout,
    __cx_next_due: nextDue, __cx_run_due: runDue, __cx_clear_timers: () => timers.clear(),
    __cx_err: failedWith, __cxShadow: shadow,
  };
  for (const name of Object.keys(globals)) define(g, name, globals[name]);
})();
