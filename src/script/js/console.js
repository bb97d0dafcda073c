// The console module: one formatted line per call, written by the host to the program's standard
// output (log, info, debug, trace) or standard error (warn, error, assert).
(function () {
  "use strict";
  const g = globalThis;
  const write = g.__cx_console_write;
  delete g.__cx_console_write;

  function inspect(value, depth, seen) {
    switch (typeof value) {
      case "string": return depth === 0 ? value : "'" + value.replace(/'/g, "\\'") + "'";
      case "bigint": return value + "n";
      case "symbol": return value.toString();
      case "function": return "[Function: " + (value.name || "(anonymous)") + "]";
      case "object": break;
      default: return String(value);
    }
    if (value === null) return "null";
    if (seen.includes(value)) return "[Circular]";
    if (value instanceof Error) return value.stack ? value.name + ": " + value.message + "\n" + value.stack.replace(/\n$/, "") : String(value);
    if (value instanceof Date) return Number.isFinite(value.getTime()) ? value.toISOString() : "Invalid Date";
    if (value instanceof RegExp) return String(value);
    const nested = depth + 1;
    if (nested > 3) return Array.isArray(value) ? "[Array]" : "[Object]";
    const next = seen.concat([value]);
    const show = (v) => inspect(v, nested, next);
    if (Array.isArray(value)) {
      return value.length ? "[ " + value.map(show).join(", ") + " ]" : "[]";
    }
    if (ArrayBuffer.isView(value)) {
      const name = value.constructor ? value.constructor.name : "TypedArray";
      return name + "(" + value.length + ") [ " + Array.from(value).join(", ") + " ]";
    }
    if (value instanceof Map) {
      const body = Array.from(value, ([k, v]) => show(k) + " => " + show(v)).join(", ");
      return "Map(" + value.size + ") {" + (body ? " " + body + " " : "") + "}";
    }
    if (value instanceof Set) {
      const body = Array.from(value, show).join(", ");
      return "Set(" + value.size + ") {" + (body ? " " + body + " " : "") + "}";
    }
    const keys = Object.keys(value);
    const body = keys.map((k) => (/^[A-Za-z_$][\w$]*$/.test(k) ? k : "'" + k + "'") + ": " + show(value[k]));
    const ctor = value.constructor;
    const prefix = ctor && ctor !== Object && ctor.name ? ctor.name + " " : "";
    return prefix + (body.length ? "{ " + body.join(", ") + " }" : "{}");
  }

  // Printf-style directives in a first string argument, then the other arguments separated by
  // blanks.
  function format(args) {
    const parts = [];
    let i = 0;
    if (typeof args[0] === "string") {
      i = 1;
      parts.push(args[0].replace(/%([sdifjoOc%])/g, (m, d) => {
        if (d === "%") return "%";
        if (i >= args.length) return m;
        const a = args[i++];
        switch (d) {
          case "s": return typeof a === "string" ? a : inspect(a, 1, []);
          case "d": case "i": return typeof a === "object" ? "NaN" : String(d === "i" ? parseInt(a) : Number(a));
          case "f": return String(parseFloat(a));
          case "j": try { return JSON.stringify(a); } catch (e) { return "[Circular]"; }
          case "c": return "";
          default: return inspect(a, 1, []);
        }
      }));
    }
    for (; i < args.length; i++) parts.push(inspect(args[i], 0, []));
    return parts.join(" ");
  }

  const out = (...args) => write(1, format(args));
  const err = (...args) => write(2, format(args));
  const console = {
    log: out, info: out, debug: out, trace: out,
    warn: err, error: err,
    assert(condition, ...args) {
      if (!condition) write(2, format(args.length ? args : ["Assertion failed"]));
    },
    clear() { write(1, "\x1b[1;1H\x1b[0J", true); },
  };
  Object.defineProperty(g, "console", { value: console, writable: true, enumerable: false, configurable: true });
})();
