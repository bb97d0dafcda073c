// The buffer module's small members: Base64 of byte strings (atob, btoa) and Blob and File. The
// module's Buffer itself is evaluated only when a script first reads it (see the shims).
(function () {
  "use strict";
  const g = globalThis;
  const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

  function invalidCharacter(message) {
    return typeof g.DOMException === "function"
      ? new g.DOMException(message, "InvalidCharacterError")
      : new Error(message);
  }

  function btoa(data) {
    const s = String(data);
    let out = "";
    for (let i = 0; i < s.length; i += 3) {
      const a = s.charCodeAt(i), b = s.charCodeAt(i + 1), c = s.charCodeAt(i + 2);
      if (a > 255 || b > 255 || c > 255) throw invalidCharacter("Invalid character");
      const n = (a << 16) | ((b || 0) << 8) | (c || 0);
      out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] +
             (i + 1 < s.length ? ALPHABET[(n >> 6) & 63] : "=") +
             (i + 2 < s.length ? ALPHABET[n & 63] : "=");
    }
    return out;
  }

  function atob(data) {
    let s = String(data).replace(/[\t\n\f\r ]/g, "");
    if (s.length % 4 === 0) s = s.replace(/==?$/, "");
    if (s.length % 4 === 1 || /[^A-Za-z0-9+/]/.test(s)) {
      throw invalidCharacter("The string to be decoded is not correctly encoded.");
    }
    let out = "";
    let bits = 0, value = 0;
    for (const ch of s) {
      value = (value << 6) | ALPHABET.indexOf(ch);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += String.fromCharCode((value >> bits) & 255);
      }
    }
    return out;
  }

  function bytesOfPart(part) {
    if (part instanceof Blob) return part._bytes;
    if (part instanceof ArrayBuffer) return new Uint8Array(part.slice(0));
    if (ArrayBuffer.isView(part)) {
      return new Uint8Array(part.buffer.slice(part.byteOffset, part.byteOffset + part.byteLength));
    }
    return new g.TextEncoder().encode(String(part));
  }

  class Blob {
    constructor(parts = [], options = {}) {
      const chunks = Array.from(parts, bytesOfPart);
      const bytes = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
      let at = 0;
      for (const c of chunks) { bytes.set(c, at); at += c.length; }
      this._bytes = bytes;
      const type = options && options.type !== undefined ? String(options.type) : "";
      this._type = /^[\x20-\x7e]*$/.test(type) ? type.toLowerCase() : "";
    }
    get size() { return this._bytes.length; }
    get type() { return this._type; }
    async arrayBuffer() { return this._bytes.slice().buffer; }
    async bytes() { return this._bytes.slice(); }
    async text() { return new g.TextDecoder().decode(this._bytes); }
    slice(start = 0, end = this._bytes.length, type = "") {
      const blob = new Blob([], { type });
      blob._bytes = this._bytes.slice(start, end);
      return blob;
    }
    stream() {
      const bytes = this._bytes.slice();
      return new g.ReadableStream({ start(c) { c.enqueue(bytes); c.close(); } });
    }
    get [Symbol.toStringTag]() { return "Blob"; }
  }

  class File extends Blob {
    constructor(parts, name, options = {}) {
      super(parts, options);
      this._name = String(name);
      this._lastModified = options && options.lastModified !== undefined
        ? Number(options.lastModified) : Date.now();
    }
    get name() { return this._name; }
    get lastModified() { return this._lastModified; }
    get [Symbol.toStringTag]() { return "File"; }
  }

  return { atob, btoa, Blob, File };
})();
