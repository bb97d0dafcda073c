// The URL module: URL and URLSearchParams after the URL standard, for the shapes scripts build
// and read (special and other schemes, relative references, dot segments, percent-encoding,
// default ports). Host names are lower-cased; international names are not converted.
(function () {
  "use strict";
  const g = globalThis;
  const SPECIAL = { "http:": "80", "https:": "443", "ws:": "80", "wss:": "443", "ftp:": "21", "file:": "" };
  const HEX = "0123456789ABCDEF";

  const encoder = new g.TextEncoder();
  // The UTF-8 bytes of one character; a lone surrogate counts as U+FFFD.
  const utf8 = (ch) => encoder.encode(ch.length === 1 && ch >= "\ud800" && ch <= "\udfff" ? "\ufffd" : ch);
  // Percent-encodes every byte of the UTF-8 form of a character that `keep` refuses.
  function encode(s, keep) {
    let out = "";
    for (const ch of s) {
      if (ch.length === 1 && keep(ch)) { out += ch; continue; }
      for (const b of utf8(ch)) out += "%" + HEX[b >> 4] + HEX[b & 15];
    }
    return out;
  }
  const C0 = (ch) => ch > "\x1f" && ch < "\x7f";
  const FRAGMENT = (ch) => C0(ch) && !' "<>`'.includes(ch);
  const QUERY = (ch) => C0(ch) && !' "#<>'.includes(ch);
  const SPECIAL_QUERY = (ch) => QUERY(ch) && ch !== "'";
  const PATH = (ch) => QUERY(ch) && !"?`{}".includes(ch);
  const USERINFO = (ch) => PATH(ch) && !"/:;=@[\\]^|".includes(ch);
  const FORM = (ch) => /[A-Za-z0-9*\-._]/.test(ch);

  function percentDecode(s) {
    const bytes = [];
    let text = "";
    const flush = () => { if (text) bytes.push(...encoder.encode(text)); text = ""; };
    for (let i = 0; i < s.length; i++) {
      if (s[i] === "%" && /^[0-9A-Fa-f]{2}$/.test(s.slice(i + 1, i + 3))) {
        flush();
        bytes.push(parseInt(s.slice(i + 1, i + 3), 16));
        i += 2;
      } else {
        text += s[i];
      }
    }
    flush();
    return new g.TextDecoder().decode(new Uint8Array(bytes));
  }

  const formEncode = (s) => encode(String(s), FORM).replace(/%20/g, "+");
  const formDecode = (s) => percentDecode(s.replace(/\+/g, " "));

  class URLSearchParams {
    constructor(init = "") {
      this._list = [];
      this._url = null;
      if (init instanceof URLSearchParams) {
        this._list = init._list.map((p) => p.slice());
      } else if (init !== null && typeof init === "object") {
        if (typeof init[Symbol.iterator] === "function") {
          for (const pair of init) {
            const p = Array.from(pair);
            if (p.length !== 2) throw new TypeError("Each query pair must be an iterable [name, value] tuple");
            this._list.push([String(p[0]), String(p[1])]);
          }
        } else {
          for (const k of Object.keys(init)) this._list.push([k, String(init[k])]);
        }
      } else {
        this._parse(String(init));
      }
    }
    _parse(text) {
      this._list = [];
      const s = text.startsWith("?") ? text.slice(1) : text;
      for (const piece of s.split("&")) {
        if (!piece) continue;
        const eq = piece.indexOf("=");
        const name = eq < 0 ? piece : piece.slice(0, eq);
        const value = eq < 0 ? "" : piece.slice(eq + 1);
        this._list.push([formDecode(name), formDecode(value)]);
      }
    }
    _changed() { if (this._url) this._url._queryFromParams(); }
    get size() { return this._list.length; }
    append(name, value) { this._list.push([String(name), String(value)]); this._changed(); }
    delete(name, value) {
      this._list = this._list.filter((p) => !(p[0] === String(name) && (value === undefined || p[1] === String(value))));
      this._changed();
    }
    get(name) { const p = this._list.find((x) => x[0] === String(name)); return p ? p[1] : null; }
    getAll(name) { return this._list.filter((x) => x[0] === String(name)).map((x) => x[1]); }
    has(name, value) {
      return this._list.some((p) => p[0] === String(name) && (value === undefined || p[1] === String(value)));
    }
    set(name, value) {
      const n = String(name);
      const at = this._list.findIndex((p) => p[0] === n);
      if (at < 0) this._list.push([n, String(value)]);
      else {
        this._list[at][1] = String(value);
        this._list = this._list.filter((p, i) => i <= at || p[0] !== n);
      }
      this._changed();
    }
    sort() {
      this._list = this._list.map((p, i) => [p, i])
        .sort((a, b) => (a[0][0] < b[0][0] ? -1 : a[0][0] > b[0][0] ? 1 : a[1] - b[1]))
        .map((x) => x[0]);
      this._changed();
    }
    forEach(fn, thisArg) { for (const [k, v] of this._list) fn.call(thisArg, v, k, this); }
    *entries() { for (const [k, v] of this._list) yield [k, v]; }
    *keys() { for (const p of this._list) yield p[0]; }
    *values() { for (const p of this._list) yield p[1]; }
    [Symbol.iterator]() { return this.entries(); }
    toString() { return this._list.map(([k, v]) => formEncode(k) + "=" + formEncode(v)).join("&"); }
    get [Symbol.toStringTag]() { return "URLSearchParams"; }
  }

  function normalizePath(segments, special) {
    const out = [];
    segments.forEach((seg, i) => {
      const last = i === segments.length - 1;
      const lower = seg.toLowerCase();
      if (seg === ".." || lower === ".%2e" || lower === "%2e." || lower === "%2e%2e") {
        if (out.length) out.pop();
        if (last) out.push("");
      } else if (seg === "." || lower === "%2e") {
        if (last) out.push("");
      } else {
        out.push(seg);
      }
    });
    return out;
  }

  const invalid = () => new TypeError("Invalid URL");

  // Parses `input` against an optional parsed base into the record the class keeps.
  function parse(input, base) {
    let s = String(input).replace(/^[\x00-\x20]+|[\x00-\x20]+$/g, "").replace(/[\t\n\r]/g, "");
    const r = { protocol: "", username: "", password: "", hostname: "", port: "", path: [],
                opaque: null, query: null, fragment: null };
    const hash = s.indexOf("#");
    if (hash >= 0) { r.fragment = encode(s.slice(hash + 1), FRAGMENT); s = s.slice(0, hash); }
    const scheme = /^([A-Za-z][A-Za-z0-9+.\-]*):/.exec(s);
    let rest;
    if (scheme) {
      r.protocol = scheme[1].toLowerCase() + ":";
      rest = s.slice(scheme[0].length);
      if (base && base.protocol === r.protocol && r.protocol in SPECIAL && !/^[\/\\]/.test(rest)) {
        return relative(rest, base, r);
      }
    } else {
      if (!base) throw invalid();
      if (base.opaque !== null) {
        if (s !== "" || r.fragment === null) throw invalid();
        return Object.assign({}, base, { fragment: r.fragment });
      }
      return relative(s, base, r);
    }
    const special = r.protocol in SPECIAL;
    if (special) rest = rest.replace(/\\/g, "/");
    if (rest.startsWith("//")) {
      rest = authority(rest.slice(2), r, special);
    } else if (special && r.protocol !== "file:") {
      rest = authority(rest.replace(/^\/*/, ""), r, special);
    } else if (special) {
      // file: without an authority keeps its path as it stands
    } else if (!rest.startsWith("/")) {
      const q = rest.indexOf("?");
      if (q >= 0) { r.query = encode(rest.slice(q + 1), QUERY); rest = rest.slice(0, q); }
      r.opaque = encode(rest, C0);
      return r;
    }
    return pathAndQuery(rest, r, special);
  }

  function authority(rest, r, special) {
    const end = rest.search(special ? /[\/?\\]/ : /[\/?]/);
    const auth = end < 0 ? rest : rest.slice(0, end);
    const at = auth.lastIndexOf("@");
    let hostport = auth;
    if (at >= 0) {
      const info = auth.slice(0, at);
      const colon = info.indexOf(":");
      r.username = encode(colon < 0 ? info : info.slice(0, colon), USERINFO);
      r.password = colon < 0 ? "" : encode(info.slice(colon + 1), USERINFO);
      hostport = auth.slice(at + 1);
    }
    const m = /^(\[[^\]]*\]|[^:]*)(?::(.*))?$/.exec(hostport);
    if (!m) throw invalid();
    let host = percentDecode(m[1]);
    if (special) host = host.toLowerCase();
    if (/[\x00\t\n\r #\/:<>?@[\\\]^|]/.test(host.replace(/^\[.*\]$/, "")) || /%/.test(host)) throw invalid();
    if (special && host === "" && r.protocol !== "file:") throw invalid();
    r.hostname = host;
    if (m[2] !== undefined && m[2] !== "") {
      if (!/^\d+$/.test(m[2]) || Number(m[2]) > 65535) throw invalid();
      const port = String(Number(m[2]));
      r.port = SPECIAL[r.protocol] === port ? "" : port;
    }
    return end < 0 ? "" : rest.slice(end);
  }

  function pathAndQuery(rest, r, special) {
    const q = rest.indexOf("?");
    if (q >= 0) {
      r.query = encode(rest.slice(q + 1), special ? SPECIAL_QUERY : QUERY);
      rest = rest.slice(0, q);
    }
    if (rest === "" && !special) { r.path = []; return r; }
    const segments = rest.replace(/^\//, "").split("/").map((seg) => encode(seg, PATH));
    r.path = normalizePath(segments, special);
    return r;
  }

  function relative(s, base, r) {
    const special = base.protocol in SPECIAL;
    if (special) s = s.replace(/\\/g, "/");
    const out = Object.assign({}, base, { path: base.path.slice(), query: base.query, fragment: r.fragment });
    if (s.startsWith("//")) {
      const fresh = { protocol: base.protocol, username: "", password: "", hostname: "", port: "",
                      path: [], opaque: null, query: null, fragment: r.fragment };
      return pathAndQuery(authority(s.slice(2), fresh, special), fresh, special);
    }
    if (s === "") return out;
    if (s.startsWith("?")) {
      out.query = encode(s.slice(1), special ? SPECIAL_QUERY : QUERY);
      return out;
    }
    out.query = null;
    if (s.startsWith("/")) return pathAndQuery(s, out, special);
    const q = s.indexOf("?");
    const pathText = q < 0 ? s : s.slice(0, q);
    const dir = base.path.slice(0, -1);
    const joined = dir.concat(pathText.split("/").map((seg) => encode(seg, PATH)));
    out.path = normalizePath(joined, special);
    if (q >= 0) out.query = encode(s.slice(q + 1), special ? SPECIAL_QUERY : QUERY);
    return out;
  }

  class URL {
    constructor(url, base) {
      const parsedBase = base === undefined ? null : parse(base instanceof URL ? base.href : base, null);
      this._r = parse(url instanceof URL ? url.href : url, parsedBase);
      this._params = new URLSearchParams(this._r.query || "");
      this._params._url = this;
    }
    static canParse(url, base) {
      try { new URL(url, base); return true; } catch (e) { return false; }
    }
    _queryFromParams() {
      const text = this._params.toString();
      this._r.query = text === "" ? null : text;
    }
    get protocol() { return this._r.protocol; }
    set protocol(v) {
      const m = /^([A-Za-z][A-Za-z0-9+.\-]*)/.exec(String(v));
      if (m && ((m[1].toLowerCase() + ":") in SPECIAL) === (this._r.protocol in SPECIAL)) {
        this._r.protocol = m[1].toLowerCase() + ":";
        if (SPECIAL[this._r.protocol] === this._r.port) this._r.port = "";
      }
    }
    get username() { return this._r.username; }
    set username(v) { this._r.username = encode(String(v), USERINFO); }
    get password() { return this._r.password; }
    set password(v) { this._r.password = encode(String(v), USERINFO); }
    get hostname() { return this._r.hostname; }
    set hostname(v) { if (this._r.opaque === null) this._r.hostname = String(v).toLowerCase(); }
    get port() { return this._r.port; }
    set port(v) {
      const m = /^\d*/.exec(String(v))[0];
      if (m === "") { this._r.port = ""; return; }
      if (Number(m) > 65535) return;
      this._r.port = SPECIAL[this._r.protocol] === String(Number(m)) ? "" : String(Number(m));
    }
    get host() { return this._r.hostname + (this._r.port ? ":" + this._r.port : ""); }
    set host(v) {
      const [h, p] = String(v).split(":");
      this.hostname = h;
      if (p !== undefined) this.port = p;
    }
    get pathname() {
      if (this._r.opaque !== null) return this._r.opaque;
      return this._r.path.length || this._r.protocol in SPECIAL ? "/" + this._r.path.join("/") : "";
    }
    set pathname(v) {
      if (this._r.opaque !== null) return;
      pathAndQuery(String(v).replace(/\?/g, "%3F").replace(/^(?!\/)/, "/"), this._r, this._r.protocol in SPECIAL);
    }
    get search() { return this._r.query ? "?" + this._r.query : ""; }
    set search(v) {
      const s = String(v).replace(/^\?/, "");
      this._r.query = s === "" ? null : encode(s, this._r.protocol in SPECIAL ? SPECIAL_QUERY : QUERY);
      this._params._list = [];
      this._params._parse(s);
    }
    get searchParams() { return this._params; }
    get hash() { return this._r.fragment ? "#" + this._r.fragment : ""; }
    set hash(v) {
      const s = String(v).replace(/^#/, "");
      this._r.fragment = s === "" ? null : encode(s, FRAGMENT);
    }
    get origin() {
      const p = this._r.protocol;
      return p in SPECIAL && p !== "file:" ? p + "//" + this.host : "null";
    }
    get href() {
      const r = this._r;
      let out = r.protocol;
      if (r.opaque !== null) {
        out += r.opaque;
      } else {
        if (r.hostname !== "" || r.protocol === "file:" || r.protocol in SPECIAL) {
          out += "//";
          if (r.username || r.password) out += r.username + (r.password ? ":" + r.password : "") + "@";
          out += this.host;
        }
        out += this.pathname;
      }
      if (r.query !== null) out += "?" + r.query;
      if (r.fragment !== null) out += "#" + r.fragment;
      return out;
    }
    set href(v) {
      this._r = parse(v, null);
      this._params._parse(this._r.query || "");
    }
    toString() { return this.href; }
    toJSON() { return this.href; }
    get [Symbol.toStringTag]() { return "URL"; }
  }

  return { URL, URLSearchParams };
})();
