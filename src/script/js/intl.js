// The Intl layer of script contexts: DateTimeFormat over the two date-time natives (styled text
// from the locale data, or typed parts for explicit components), small English RelativeTimeFormat
// and ListFormat, and the locale methods of dates routed through DateTimeFormat.
(function () {
  "use strict";
  const g = globalThis;
  const formatNative = g.__cx_intl_format;
  const partsNative = g.__cx_intl_parts;
  const existing = g.Intl;

  // The classes, built the first time a script formats a date or reads `Intl`.
  let built;
  const classes = () => built || (built = build());
  g.__cx_lazy(["Intl"], () => {
    const { DateTimeFormat, RelativeTimeFormat, ListFormat, FallbackNumberFormat } = classes();
    const intl = Object.assign({}, existing);
    intl.DateTimeFormat = DateTimeFormat;
    intl.RelativeTimeFormat = RelativeTimeFormat;
    intl.ListFormat = ListFormat;
    intl.NumberFormat = (existing && existing.NumberFormat) || FallbackNumberFormat;
    intl.getCanonicalLocales = (v) => (Array.isArray(v) ? v.slice() : [v || "en-US"]);
    return { Intl: intl };
  });

  function build() {
    const COMPONENTS = ["year", "month", "day", "hour", "minute", "second", "weekday",
                        "timeZoneName", "era", "dayPeriod"];

    function instantOf(date) {
      const t = date instanceof Date ? date.getTime() : date === undefined ? Date.now() : Number(date);
      if (!Number.isFinite(t)) throw new RangeError("Invalid time value");
      return t;
    }

    class DateTimeFormat {
      constructor(locales, options = {}) {
        const locale = Array.isArray(locales) ? locales[0] : locales;
        this._locale = locale || "en-US";
        this._opts = options || {};
        this._zone = this._opts.timeZone || "UTC";
      }
      resolvedOptions() {
        return Object.assign({
          locale: this._locale,
          calendar: this._opts.calendar || "gregory",
          numberingSystem: this._opts.numberingSystem || "latn",
          timeZone: this._zone,
        }, this._opts);
      }
      formatToParts(date) {
        const t = instantOf(date);
        return JSON.parse(partsNative(this._locale, JSON.stringify(this._opts), t, this._zone));
      }
      format(date) {
        const t = instantOf(date);
        const o = this._opts;
        const components = COMPONENTS.some((k) => o[k] !== undefined);
        if (o.dateStyle || o.timeStyle || o.cxDefault || !components) {
          const text = formatNative(this._locale, JSON.stringify(o), t, this._zone);
          if (text !== "") return text;
        }
        return this.formatToParts(t).map((p) => p.value).join("");
      }
      formatRange(a, b) { return this.format(a) + " \u2013 " + this.format(b); }
    }

    class RelativeTimeFormat {
      constructor(locales, options) {
        this._locale = Array.isArray(locales) ? locales[0] : locales || "en-US";
        this._opts = options || {};
      }
      resolvedOptions() { return Object.assign({ locale: this._locale, numeric: "always" }, this._opts); }
      format(value, unit) {
        const n = Math.abs(value);
        const u = String(unit);
        const word = n === 1 ? u.replace(/s$/, "") : u.endsWith("s") ? u : u + "s";
        return value < 0 ? n + " " + word + " ago" : "in " + n + " " + word;
      }
      formatToParts(value, unit) { return [{ type: "literal", value: this.format(value, unit) }]; }
    }

    class ListFormat {
      constructor(locales, options) { this._type = (options && options.type) || "conjunction"; }
      format(list) {
        const items = Array.from(list);
        if (items.length < 2) return items.join("");
        const word = this._type === "disjunction" ? "or" : "and";
        return items.slice(0, -1).join(", ") + " " + word + " " + items[items.length - 1];
      }
    }

    class FallbackNumberFormat {
      constructor(locales, options) { this._opts = options || {}; }
      resolvedOptions() { return Object.assign({ locale: "en-US", numberingSystem: "latn" }, this._opts); }
      format(n) {
        const text = String(n);
        const digits = this._opts.minimumIntegerDigits;
        return digits ? text.padStart(digits, "0") : text;
      }
    }

    return { DateTimeFormat, RelativeTimeFormat, ListFormat, FallbackNumberFormat };
  }

  const invalid = (d) => !Number.isFinite(d.getTime());
  const proto = Date.prototype;
  const method = (name, fn) =>
    Object.defineProperty(proto, name, { value: fn, writable: true, enumerable: false, configurable: true });
  method("toLocaleString", function toLocaleString(locales, options) {
    if (invalid(this)) return "Invalid Date";
    return new (classes().DateTimeFormat)(locales, options).format(this);
  });
  method("toLocaleDateString", function toLocaleDateString(locales, options) {
    if (invalid(this)) return "Invalid Date";
    const o = Object.assign({}, options);
    delete o.timeStyle;
    if (!o.dateStyle && !o.year && !o.month && !o.day) o.cxDefault = "date";
    return new (classes().DateTimeFormat)(locales, o).format(this);
  });
  method("toLocaleTimeString", function toLocaleTimeString(locales, options) {
    if (invalid(this)) return "Invalid Date";
    const o = Object.assign({}, options);
    delete o.dateStyle;
    if (!o.timeStyle && !o.hour && !o.minute && !o.second) o.timeStyle = "medium";
    return new (classes().DateTimeFormat)(locales, o).format(this);
  });
})();
