// The abort module: AbortController and AbortSignal with "abort" listeners.
(function () {
  "use strict";
  const g = globalThis;
  const reasonOf = (message, name) =>
    typeof g.DOMException === "function" ? new g.DOMException(message, name) : new Error(message);

  class AbortSignal {
    constructor() {
      this._aborted = false;
      this._reason = undefined;
      this._listeners = [];
      this.onabort = null;
    }
    get aborted() { return this._aborted; }
    get reason() { return this._reason; }
    throwIfAborted() { if (this._aborted) throw this._reason; }
    addEventListener(type, listener, options) {
      if (type !== "abort" || typeof listener !== "function") return;
      if (this._listeners.some((l) => l.fn === listener)) return;
      this._listeners.push({ fn: listener, once: !!(options && options.once) });
    }
    removeEventListener(type, listener) {
      if (type === "abort") this._listeners = this._listeners.filter((l) => l.fn !== listener);
    }
    dispatchEvent(event) {
      if (!event || event.type !== "abort") return true;
      const event_ = Object.assign(event, { target: this, currentTarget: this });
      if (typeof this.onabort === "function") this.onabort.call(this, event_);
      for (const l of this._listeners.slice()) {
        if (l.once) this.removeEventListener("abort", l.fn);
        l.fn.call(this, event_);
      }
      return true;
    }
    _abort(reason) {
      if (this._aborted) return;
      this._aborted = true;
      this._reason = reason === undefined ? reasonOf("This operation was aborted", "AbortError") : reason;
      this.dispatchEvent({ type: "abort" });
    }
    static abort(reason) {
      const s = new AbortSignal();
      s._abort(reason);
      return s;
    }
    static timeout(ms) {
      const s = new AbortSignal();
      g.setTimeout(() => s._abort(reasonOf("The operation was aborted due to timeout", "TimeoutError")), ms);
      return s;
    }
    static any(signals) {
      const s = new AbortSignal();
      for (const one of signals) {
        if (one.aborted) { s._abort(one.reason); return s; }
      }
      for (const one of signals) one.addEventListener("abort", () => s._abort(one.reason), { once: true });
      return s;
    }
    get [Symbol.toStringTag]() { return "AbortSignal"; }
  }

  class AbortController {
    constructor() { this._signal = new AbortSignal(); }
    get signal() { return this._signal; }
    abort(reason) { this._signal._abort(reason); }
    get [Symbol.toStringTag]() { return "AbortController"; }
  }

  return { AbortController, AbortSignal };
})();
