// The date classes of luxon as bare globals. The library is evaluated on the first read of one of
// them (or of `$now` / `$today`), since most scripts never touch dates and parsing it is costly.
(function () {
  "use strict";
  const g = globalThis;
  const NAMES = ["DateTime", "Duration", "Interval", "Settings", "Info"];
  let evaluate = g.__cx_luxon_load;
  delete g.__cx_luxon_load;
  const assigned = new Set();
  const plain = (name, value) =>
    Object.defineProperty(g, name, { value, writable: true, enumerable: false, configurable: true });

  function load() {
    if (!evaluate) return;
    const run = evaluate;
    evaluate = undefined;
    const pending = NAMES.filter((n) => !assigned.has(n));
    for (const n of pending) delete g[n];
    run();
    const luxon = g.luxon;
    for (const n of pending) plain(n, luxon[n]);
  }

  for (const name of NAMES) {
    Object.defineProperty(g, name, {
      get() { load(); return g[name]; },
      set(value) { assigned.add(name); plain(name, value); },
      enumerable: false,
      configurable: true,
    });
  }
  plain("__cx_load_dates", load);
})();
