# cmake -DIN=<dir> -DOUT=<dir> -P patch_sources.cmake
# Copies quickjs.c and libregexp.c with three fixes that make script limits hold in this release:
#  - JSON.stringify and instanceof over bound functions recurse without checking the stack, so a
#    deeply nested value or a long bound chain overflows the thread's stack instead of throwing;
#  - a regular expression that backtracks without end never polls the interrupt handler, so it
#    ignores the script's deadline. It now polls it every 10,000 saved states, and the
#    (uncatchable) interruption reaches the script instead of an out-of-memory error.
# A snippet that is not found stops the build: the fixes are written against 2021-03-27.

function(patch_text text_var file old new)
  string(FIND "${${text_var}}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "QuickJS patch: a snippet of ${file} was not found")
  endif()
  string(REPLACE "${old}" "${new}" patched "${${text_var}}")
  set(${text_var} "${patched}" PARENT_SCOPE)
endfunction()

file(READ "${IN}/quickjs.c" qjs)
patch_text(qjs quickjs.c
"                          JSValueConst indent)
{
    JSValue indent1, sep, sep1, tab, v, prop;
"
"                          JSValueConst indent)
{
    if (js_check_stack_overflow(ctx->rt, 0)) {
        JS_ThrowStackOverflow(ctx);
        JS_FreeValue(ctx, val);
        return -1;
    }
    JSValue indent1, sep, sep1, tab, v, prop;
")
patch_text(qjs quickjs.c
"    if (p->class_id == JS_CLASS_BOUND_FUNCTION) {
        JSBoundFunction *s = p->u.bound_function;
        return JS_IsInstanceOf(ctx, val, s->func_obj);"
"    if (p->class_id == JS_CLASS_BOUND_FUNCTION) {
        JSBoundFunction *s = p->u.bound_function;
        if (js_check_stack_overflow(ctx->rt, 0)) {
            JS_ThrowStackOverflow(ctx);
            return -1;
        }
        return JS_IsInstanceOf(ctx, val, s->func_obj);")
patch_text(qjs quickjs.c
"BOOL lre_check_stack_overflow(void *opaque, size_t alloca_size)
{"
"BOOL lre_check_timeout(void *opaque)
{
    return __js_poll_interrupts((JSContext *)opaque) != 0;
}

BOOL lre_check_stack_overflow(void *opaque, size_t alloca_size)
{")
patch_text(qjs quickjs.c
"JS_ThrowInternalError(ctx, \"out of memory in regexp execution\");"
"if (JS_IsNull(ctx->rt->current_exception))
                JS_ThrowInternalError(ctx, \"out of memory in regexp execution\");")
file(WRITE "${OUT}/quickjs.c.tmp" "${qjs}")
file(RENAME "${OUT}/quickjs.c.tmp" "${OUT}/quickjs.c")

file(READ "${IN}/libregexp.c" re)
patch_text(re libregexp.c
"    size_t state_stack_len;
} REExecContext;
"
"    size_t state_stack_len;
    int interrupt_counter;
} REExecContext;

BOOL lre_check_timeout(void *opaque);
")
patch_text(re libregexp.c
"    if (unlikely((s->state_stack_len + 1) > s->state_stack_size)) {"
"    if (unlikely(--s->interrupt_counter <= 0)) {
        s->interrupt_counter = 10000;
        if (lre_check_timeout(s->opaque))
            return -1;
    }
    if (unlikely((s->state_stack_len + 1) > s->state_stack_size)) {")
patch_text(re libregexp.c
"    s->opaque = opaque;

    s->state_size = sizeof(REExecState) +"
"    s->opaque = opaque;
    s->interrupt_counter = 10000;

    s->state_size = sizeof(REExecState) +")
file(WRITE "${OUT}/libregexp.c.tmp" "${re}")
file(RENAME "${OUT}/libregexp.c.tmp" "${OUT}/libregexp.c")
