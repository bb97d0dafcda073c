// Text encoding and form data: TextEncoder and TextDecoder (UTF-8), FormData. Built on first use.
(function () {
  "use strict";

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

  return { TextEncoder, TextDecoder, FormData };
})();
