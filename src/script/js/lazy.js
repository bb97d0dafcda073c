// Globals built on first use: the set-up registers their names, and the first read of any of them
// builds the group (a module's classes, the date library). Most scripts touch none of them, and
// building them costs more than the rest of a context's set-up.
(function () {
  "use strict";
  const g = globalThis;
  const plain = (name, value) =>
    Object.defineProperty(g, name, { value, writable: true, enumerable: false, configurable: true });

  // Reading any of `names` calls `build` once and defines each name as the member of the same
  // name of what it returns; assigning a name first replaces that name alone, which the build
  // then leaves as it is. Returns the function that builds the group without reading a name.
  function lazy(names, build) {
    let built = false;
    const assigned = new Set();
    const materialise = () => {
      if (built) return;
      const exports = build();
      built = true;
      for (const n of names) if (!assigned.has(n)) plain(n, exports[n]);
    };
    for (const name of names) {
      Object.defineProperty(g, name, {
        get() { materialise(); return g[name]; },
        set(value) { assigned.add(name); plain(name, value); },
        enumerable: false,
        configurable: true,
      });
    }
    return materialise;
  }
  plain("__cx_lazy", lazy);
})();
