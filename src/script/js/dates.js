// The date classes of luxon as bare globals. The library is evaluated on the first read of one of
// them (or of `$now` / `$today`, or a call of `__cx_load_dates`), since most scripts never touch
// dates and evaluating it costs more than all the rest of a context's set-up.
(function () {
  "use strict";
  const g = globalThis;
  const evaluate = g.__cx_luxon_load;
  delete g.__cx_luxon_load;
  // luxon evaluates in the global scope, where it defines `luxon`.
  const load = g.__cx_lazy(["DateTime", "Duration", "Interval", "Settings", "Info"], () => {
    evaluate();
    return g.luxon;
  });
  Object.defineProperty(g, "__cx_load_dates", {
    value: load, writable: true, enumerable: false, configurable: true,
  });
  // The date library is the last user of the helper.
  delete g.__cx_lazy;
})();
