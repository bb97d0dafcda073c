# cmake -DIN=<dir> -DOUT=<dir> -P patch_sources.cmake
# Copies quickjs.c, libregexp.c, cutils.c and libbf.c with fixes that make script limits hold in
# this release and remove undefined behaviour:
#  - JSON.stringify and instanceof over bound functions recurse without checking the stack, so a
#    deeply nested value or a long bound chain overflows the thread's stack instead of throwing;
#  - a regular expression that backtracks without end never polls the interrupt handler, so it
#    ignores the script's deadline. It now polls it every 10,000 saved states, and the
#    (uncatchable) interruption reaches the script instead of an out-of-memory error;
#  - an error that cannot be allocated is thrown as null, and the backtrace then set on that null
#    throws another error, without end: the backtrace is now skipped for anything but an object;
#  - the parser and compiler crash when an allocation fails half-way (labels and variables used
#    after a failed resize), so a script near its memory limit could end the process with an
#    eval. Compiling now runs with headroom above the limit (64 MiB and 16 bytes per source
#    byte; a source over 16 MiB is refused as out of memory), and the limit is back in force
#    before the compiled code runs;
#  - undefined behaviour that the optimizer may act on: a function without arguments or without
#    local variables copied their (null) arrays with memcpy and a length of 0 (the copies are
#    skipped now), and so did appending nothing to a growable buffer and copying a zero big
#    number; the optimizer's opcode sets shifted opcodes above 127 into the sign bit of an int;
#    scripts overflowed an int with Math.imul and with the 32-bit conversion of a large double
#    that wraps to -2147483648 (all three computed unsigned now, with the same results);
#  - a backtrace names a line only. The line numbers in the bytecode now also carry the column
#    (in characters, from 1) of the token an opcode stands for, and of the start of a call's
#    expression for the call: bit 30 set, the line in bits 11 to 29, the column in bits 0 to 10
#    (a line past 2^19 or a column past 2047 is written as the line alone). A backtrace and a
#    syntax error read "file:line:column"; `lineNumber` stays the line.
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
patch_text(qjs quickjs.c
"static JSValue __JS_EvalInternal(JSContext *ctx, JSValueConst this_obj,
                                 const char *input, size_t input_len,
                                 const char *filename, int flags, int scope_idx)
{"
"static JSValue js_eval_compile(JSContext *ctx, JSValueConst this_obj,
                                 const char *input, size_t input_len,
                                 const char *filename, int flags, int scope_idx)
{")
patch_text(qjs quickjs.c
"/* the indirection is needed to make 'eval' optional */"
"static JSValue __JS_EvalInternal(JSContext *ctx, JSValueConst this_obj,
                                 const char *input, size_t input_len,
                                 const char *filename, int flags, int scope_idx)
{
    JSRuntime *rt = ctx->rt;
    size_t limit = rt->malloc_state.malloc_limit;
    JSStackFrame *sf = NULL;
    JSVarRef **var_refs = NULL;
    JSValue fun_obj;

    if (limit != (size_t)-1) {
        if (input_len > 16 * 1024 * 1024)
            return JS_ThrowOutOfMemory(ctx);
        rt->malloc_state.malloc_limit = limit + 64 * 1024 * 1024 + 16 * input_len;
    }
    fun_obj = js_eval_compile(ctx, this_obj, input, input_len, filename,
                              flags | JS_EVAL_FLAG_COMPILE_ONLY, scope_idx);
    rt->malloc_state.malloc_limit = limit;
    if (JS_IsException(fun_obj) || (flags & JS_EVAL_FLAG_COMPILE_ONLY))
        return fun_obj;
    if ((flags & JS_EVAL_TYPE_MASK) == JS_EVAL_TYPE_DIRECT) {
        sf = rt->current_stack_frame;
        var_refs = JS_VALUE_GET_OBJ(sf->cur_func)->u.func.var_refs;
    }
    return JS_EvalFunctionInternal(ctx, fun_obj, this_obj, var_refs, sf);
}

/* the indirection is needed to make 'eval' optional */")
patch_text(qjs quickjs.c
"    BOOL backtrace_barrier;
    
    js_dbuf_init(ctx, &dbuf);"
"    BOOL backtrace_barrier;

    if (!JS_IsObject(error_obj))
        return;
    js_dbuf_init(ctx, &dbuf);")
patch_text(qjs quickjs.c
"            memcpy(b->vardefs, fd->args, fd->arg_count * sizeof(fd->args[0]));
            memcpy(b->vardefs + fd->arg_count, fd->vars, fd->var_count * sizeof(fd->vars[0]));"
"            if (fd->arg_count)
                memcpy(b->vardefs, fd->args, fd->arg_count * sizeof(fd->args[0]));
            if (fd->var_count)
                memcpy(b->vardefs + fd->arg_count, fd->vars, fd->var_count * sizeof(fd->vars[0]));")
patch_text(qjs quickjs.c
"#define M2(op1, op2)            ((op1) | ((op2) << 8))
#define M3(op1, op2, op3)       ((op1) | ((op2) << 8) | ((op3) << 16))
#define M4(op1, op2, op3, op4)  ((op1) | ((op2) << 8) | ((op3) << 16) | ((op4) << 24))"
"#define M2(op1, op2)            ((int)((uint32_t)(op1) | ((uint32_t)(op2) << 8)))
#define M3(op1, op2, op3)       ((int)((uint32_t)(op1) | ((uint32_t)(op2) << 8) | ((uint32_t)(op3) << 16)))
#define M4(op1, op2, op3, op4)  ((int)((uint32_t)(op1) | ((uint32_t)(op2) << 8) | ((uint32_t)(op3) << 16) | ((uint32_t)(op4) << 24)))")
patch_text(qjs quickjs.c
"                ret = v >> 32;
                /* take the sign into account */
                if (u.u64 >> 63)
                    ret = -ret;"
"                ret = v >> 32;
                /* take the sign into account */
                if (u.u64 >> 63)
                    ret = (int32_t)(0u - (uint32_t)ret);")
patch_text(qjs quickjs.c
"    return JS_NewInt32(ctx, a * b);"
"    return JS_NewInt32(ctx, (int32_t)((uint32_t)a * (uint32_t)b));")
patch_text(qjs quickjs.c
"static int find_line_num(JSContext *ctx, JSFunctionBytecode *b,
                         uint32_t pc_value)
{"
"#define JS_POS_COL_FLAG (1 << 30)

static inline BOOL js_pos_has_col(int v)
{
    return v >= 0 && (v & JS_POS_COL_FLAG) != 0;
}

static inline int js_pos_line(int v)
{
    return js_pos_has_col(v) ? (v >> 11) & 0x7ffff : v;
}

static inline int js_pos_col(int v)
{
    return js_pos_has_col(v) ? v & 0x7ff : 0;
}

static int js_pos_encode(int line, int col)
{
    if (line < 0 || line >= (1 << 19) || col <= 0 || col > 0x7ff)
        return line;
    return JS_POS_COL_FLAG | (line << 11) | col;
}

static void js_print_pos(DynBuf *dbuf, int pos)
{
    dbuf_printf(dbuf, \":%d\", js_pos_line(pos));
    if (js_pos_col(pos))
        dbuf_printf(dbuf, \":%d\", js_pos_col(pos));
}

static int find_line_num(JSContext *ctx, JSFunctionBytecode *b,
                         uint32_t pc_value)
{")
patch_text(qjs quickjs.c
"        dbuf_printf(&dbuf, \"    at %s\", filename);
        if (line_num != -1)
            dbuf_printf(&dbuf, \":%d\", line_num);
        dbuf_putc(&dbuf, '\\n');
        str = JS_NewString(ctx, filename);
        JS_DefinePropertyValue(ctx, error_obj, JS_ATOM_fileName, str,
                               JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
        JS_DefinePropertyValue(ctx, error_obj, JS_ATOM_lineNumber, JS_NewInt32(ctx, line_num),"
"        dbuf_printf(&dbuf, \"    at %s\", filename);
        if (line_num != -1)
            js_print_pos(&dbuf, line_num);
        dbuf_putc(&dbuf, '\\n');
        str = JS_NewString(ctx, filename);
        JS_DefinePropertyValue(ctx, error_obj, JS_ATOM_fileName, str,
                               JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
        JS_DefinePropertyValue(ctx, error_obj, JS_ATOM_lineNumber,
                               JS_NewInt32(ctx, js_pos_line(line_num)),")
patch_text(qjs quickjs.c
"                if (line_num1 != -1)
                    dbuf_printf(&dbuf, \":%d\", line_num1);"
"                if (line_num1 != -1)
                    js_print_pos(&dbuf, line_num1);")
patch_text(qjs quickjs.c
"    int last_line_num;  /* line number of last token */
    int line_num;       /* line number of current offset */"
"    int last_line_num;  /* line number of last token */
    int line_num;       /* line number of current offset */
    const uint8_t *last_token_ptr; /* where the last token starts */
    const uint8_t *src_start, *src_end; /* the source, for columns */
    const uint8_t *col_ptr; /* how far js_parse_col has counted */
    const uint8_t *col_line_start; /* the start of col_ptr's line */
    int col_count; /* characters from there to col_ptr */
    const uint8_t *back_ptr; /* the last position looked up behind col_ptr */
    int back_count; /* its characters from the start of its line */
    BOOL at_call; /* the opcodes of a call being emitted stand at call_pos */
    int call_pos;")
patch_text(qjs quickjs.c
"    s->last_line_num = s->token.line_num;"
"    s->last_line_num = s->token.line_num;
    s->last_token_ptr = s->token.ptr;")
patch_text(qjs quickjs.c
"typedef struct JSParsePos {
    int last_line_num;"
"typedef struct JSParsePos {
    int last_line_num;
    const uint8_t *last_token_ptr;")
patch_text(qjs quickjs.c
"    sp->last_line_num = s->last_line_num;"
"    sp->last_line_num = s->last_line_num;
    sp->last_token_ptr = s->last_token_ptr;")
patch_text(qjs quickjs.c
"    s->token.line_num = sp->last_line_num;"
"    s->token.line_num = sp->last_line_num;
    s->token.ptr = sp->last_token_ptr;")
patch_text(qjs quickjs.c
"    build_backtrace(ctx, ctx->rt->current_exception, s->filename, s->line_num,"
"    build_backtrace(ctx, ctx->rt->current_exception, s->filename,
                    js_pos_encode(s->line_num, s->token.line_num == s->line_num ?
                                  js_parse_col(s, s->token.ptr) : 0),")
patch_text(qjs quickjs.c
"int __attribute__((format(printf, 2, 3))) js_parse_error(JSParseState *s, const char *fmt, ...)
{"
"/* The column (in characters, from 1) of a position of the source, or 0 when it lies outside
   the source or past column 2047. The characters are counted on from the furthest position
   asked for; one behind it is counted back on its line (within 8192 bytes, which hold at least
   2048 characters), once: positions come in source order but for the token before the current
   one, so the work stays linear in the source. */
static int js_parse_col(JSParseState *s, const uint8_t *ptr)
{
    const uint8_t *p;
    int count;

    if (!s->src_start || !ptr || ptr < s->src_start || ptr > s->src_end)
        return 0;
    if (ptr >= s->col_ptr) {
        count = s->col_count;
        for (p = s->col_ptr; p < ptr; p++) {
            if (*p == '\\n' || *p == '\\r') {
                count = 0;
                s->col_line_start = p + 1;
            } else if ((*p & 0xc0) != 0x80 && count < (1 << 20)) {
                count++;
            }
        }
        s->col_ptr = ptr;
        s->col_count = count;
    } else if (ptr == s->back_ptr) {
        count = s->back_count;
    } else {
        if (ptr >= s->col_line_start) {
            count = s->col_count;
            if (count < (1 << 20)) {
                for (p = ptr; p < s->col_ptr; p++) {
                    if ((*p & 0xc0) != 0x80)
                        count--;
                }
            }
        } else {
            p = ptr;
            while (p > s->src_start && ptr - p < 8192 && p[-1] != '\\n' && p[-1] != '\\r')
                p--;
            if (p > s->src_start && p[-1] != '\\n' && p[-1] != '\\r') {
                count = 1 << 20;
            } else {
                for (count = 0; p < ptr; p++) {
                    if ((*p & 0xc0) != 0x80)
                        count++;
                }
            }
        }
        s->back_ptr = ptr;
        s->back_count = count;
    }
    return count < 0x7ff ? count + 1 : 0;
}

int __attribute__((format(printf, 2, 3))) js_parse_error(JSParseState *s, const char *fmt, ...)
{")
patch_text(qjs quickjs.c
"    if (unlikely(fd->last_opcode_line_num != s->last_line_num)) {
        dbuf_putc(bc, OP_line_num);
        dbuf_put_u32(bc, s->last_line_num);
        fd->last_opcode_line_num = s->last_line_num;
    }"
"    int pos = s->at_call ? s->call_pos :
        js_pos_encode(s->last_line_num, js_parse_col(s, s->last_token_ptr));
    if (unlikely(fd->last_opcode_line_num != pos)) {
        dbuf_putc(bc, OP_line_num);
        dbuf_put_u32(bc, pos);
        fd->last_opcode_line_num = pos;
    }")
patch_text(qjs quickjs.c
"static __exception int js_parse_postfix_expr(JSParseState *s, int parse_flags)
{
    FuncCallType call_type;"
"/* A call's opcodes stand at the start of its expression: `new` of `new Error()`. */
static void js_parse_at_call(JSParseState *s, int pos)
{
    s->at_call = TRUE;
    s->call_pos = pos;
}

static void js_parse_end_call(JSParseState *s)
{
    s->at_call = FALSE;
}

static __exception int js_parse_postfix_expr(JSParseState *s, int parse_flags)
{
    const int call_pos = js_pos_encode(s->token.line_num, js_parse_col(s, s->token.ptr));
    FuncCallType call_type;")
patch_text(qjs quickjs.c
"                /* apply function call */"
"                /* apply function call */
                js_parse_at_call(s, call_pos);")
patch_text(qjs quickjs.c
"            emit_func_call:
"
"            emit_func_call:
                js_parse_at_call(s, call_pos);
")
patch_text(qjs quickjs.c
"            call_type = FUNC_CALL_NORMAL;"
"            js_parse_end_call(s);
            call_type = FUNC_CALL_NORMAL;")
patch_text(qjs quickjs.c
"    s->buf_end = s->buf_ptr + input_len;
    s->token.val = ' ';"
"    s->buf_end = s->buf_ptr + input_len;
    s->src_start = s->buf_ptr;
    s->src_end = s->buf_end;
    s->col_ptr = s->buf_ptr;
    s->col_line_start = s->buf_ptr;
    s->token.val = ' ';")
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

file(READ "${IN}/cutils.c" cu)
patch_text(cu cutils.c
"int dbuf_put(DynBuf *s, const uint8_t *data, size_t len)
{
"
"int dbuf_put(DynBuf *s, const uint8_t *data, size_t len)
{
    if (len == 0)
        return 0;
")
file(WRITE "${OUT}/cutils.c.tmp" "${cu}")
file(RENAME "${OUT}/cutils.c.tmp" "${OUT}/cutils.c")

file(READ "${IN}/libbf.c" bf)
patch_text(bf libbf.c
"    r->expn = a->expn;
    memcpy(r->tab, a->tab, a->len * sizeof(limb_t));"
"    r->expn = a->expn;
    if (a->len)
        memcpy(r->tab, a->tab, a->len * sizeof(limb_t));")
file(WRITE "${OUT}/libbf.c.tmp" "${bf}")
file(RENAME "${OUT}/libbf.c.tmp" "${OUT}/libbf.c")
