// The payload as the globals a script reads: the wrapped items, the earlier actions' results by
// name, the workflow, execution and node descriptions, and the date shortcuts.
(function () {
  "use strict";
  const g = globalThis;
  const p = JSON.parse(g.__cx_payload);
  delete g.__cx_payload;
  const plain = (name, value) =>
    Object.defineProperty(g, name, { value, writable: true, enumerable: false, configurable: true });

  const isWrapped = (v) => v !== null && typeof v === "object" && "json" in v;
  const wrap = (v) => (isWrapped(v) ? v : { json: v });
  const listOf = (v) => (Array.isArray(v) ? v : v === null || v === undefined ? [] : [v]);
  const accessors = (list) => ({
    all: () => list,
    first: () => list[0],
    last: () => list[list.length - 1],
    item: list[0],
  });

  const items = listOf(p.items).map(wrap);
  const actions = p.actions || {};
  plain("items", items);
  plain("item", items[0]);
  plain("$json", items.length ? items[0].json : undefined);
  plain("$input", Object.assign(accessors(items), { params: {} }));
  plain("$", (name) => accessors(listOf(actions[name]).map(wrap)));

  const meta = p.meta || {};
  plain("$workflow", meta.workflow || {});
  plain("$execution", meta.execution || {});
  plain("$node", meta.node || {});

  // `$now` and `$today` come from one instant taken on the first read of either.
  let instant;
  const dateShortcut = (name, compute) =>
    Object.defineProperty(g, name, {
      get() {
        if (instant === undefined) instant = g.DateTime.now();
        const value = compute(instant);
        plain(name, value);
        return value;
      },
      set(value) { plain(name, value); },
      enumerable: false,
      configurable: true,
    });
  dateShortcut("$now", (now) => now);
  dateShortcut("$today", (now) => now.startOf("day"));

  plain("$runIndex", 0);
  plain("$itemIndex", 0);
})();
