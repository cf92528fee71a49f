// The layouts of PHP's structures that the cache copies byte for byte, relocates or
// builds itself, pinned at compile time for each compiler we ship with. A header set or
// compiler setting that differs from the PHP we load into (a debug build's HashTable, a
// missing Windows field in the executor globals, gcc's 4-byte alignment of double on
// Windows) then stops the build instead of corrupting images at run time.
//
// Two columns: GCC i386 (System V, Linux) and the Microsoft x86 layout that the VC9
// build of php5.dll has and that mingw-w64 reproduces (double aligned to 8 inside a
// structure, so anything holding a zval by value gains padding; Windows-only fields in
// the executor globals).
#pragma once

#include <cstddef>

extern "C" {
#include "php.h"
#include "php_globals.h"
#include "zend_compile.h"
#include "zend_execute.h"
#include "zend_extensions.h"
#include "zend_gc.h"
#include "zend_globals.h"
#include "zend_ini.h"
#include "zend_llist.h"
#include "zend_modules.h"
#include "zend_objects_API.h"
#include "zend_ptr_stack.h"
#include "zend_stack.h"
#include "zend_stream.h"
}

#define QB_SIZE(type, n) static_assert(sizeof(type) == (n), "sizeof(" #type ") is not " #n)
#define QB_ALIGN(type, n) static_assert(alignof(type) == (n), "alignof(" #type ") is not " #n)
#define QB_AT(type, field, n) \
    static_assert(offsetof(type, field) == (n), "offsetof(" #type ", " #field ") is not " #n)

#if defined(_WIN32)
#define QB_LAYOUT(gcc, msvc) (msvc)
#else
#define QB_LAYOUT(gcc, msvc) (gcc)
#endif

static_assert(sizeof(void *) == 4 && sizeof(long) == 4, "the cache is built for 32-bit x86");
static_assert(ZEND_DEBUG == 0, "PHP's release layouts: a debug HashTable is 44 bytes");

// ---- values --------------------------------------------------------------------------
QB_SIZE(zvalue_value, 8);
QB_ALIGN(zvalue_value, QB_LAYOUT(4, 8));
QB_SIZE(zval, 16);
QB_ALIGN(zval, QB_LAYOUT(4, 8));
QB_AT(zval, refcount__gc, 8);
QB_AT(zval, type, 12);
QB_AT(zval, is_ref__gc, 13);
QB_SIZE(zend_object_value, 8);
QB_SIZE(zval_gc_info, QB_LAYOUT(20, 24));   // ALLOC_ZVAL's block: the tail after the zval
QB_AT(zval_gc_info, u, 16);

// ---- hash tables ---------------------------------------------------------------------
QB_SIZE(HashTable, 40);
QB_AT(HashTable, nNextFreeElement, 12);
QB_AT(HashTable, arBuckets, 28);
QB_AT(HashTable, pDestructor, 32);
QB_AT(HashTable, persistent, 36);
QB_SIZE(Bucket, 36);
QB_AT(Bucket, pData, 8);
QB_AT(Bucket, pDataPtr, 12);
QB_AT(Bucket, arKey, 32);
QB_SIZE(HashPointer, 8);

// ---- compiled code -------------------------------------------------------------------
QB_SIZE(znode_op, 4);
QB_SIZE(zend_op, 28);
QB_AT(zend_op, op1, 4);
QB_AT(zend_op, op2, 8);
QB_AT(zend_op, result, 12);
QB_AT(zend_op, extended_value, 16);
QB_AT(zend_op, lineno, 20);
QB_AT(zend_op, opcode, 24);
QB_AT(zend_op, result_type, 27);
QB_SIZE(zend_literal, 24);
QB_ALIGN(zend_literal, QB_LAYOUT(4, 8));
QB_AT(zend_literal, hash_value, 16);
QB_AT(zend_literal, cache_slot, 20);
QB_SIZE(zend_arg_info, 20);
QB_SIZE(zend_internal_function_info, 20);
QB_SIZE(zend_compiled_variable, 12);
QB_SIZE(zend_brk_cont_element, 16);
QB_SIZE(zend_try_catch_element, 8);
QB_SIZE(zend_op_array, 136);
QB_AT(zend_op_array, refcount, 32);
QB_AT(zend_op_array, opcodes, 36);
QB_AT(zend_op_array, vars, 44);
QB_AT(zend_op_array, T, 52);
QB_AT(zend_op_array, static_variables, 72);
QB_AT(zend_op_array, filename, 80);
QB_AT(zend_op_array, early_binding, 100);
QB_AT(zend_op_array, literals, 104);
QB_AT(zend_op_array, run_time_cache, 112);
QB_AT(zend_op_array, reserved, 120);
QB_SIZE(zend_internal_function, 40);
QB_SIZE(zend_function, 136);
QB_SIZE(znode, QB_LAYOUT(24, 32));
QB_AT(znode, EA, QB_LAYOUT(20, 24));
QB_SIZE(zend_compiler_context, 24);

// ---- classes, properties, constants --------------------------------------------------
QB_SIZE(zend_property_info, 32);
QB_SIZE(zend_class_entry, 308);
QB_AT(zend_class_entry, function_table, 24);
QB_AT(zend_class_entry, properties_info, 64);
QB_AT(zend_class_entry, default_properties_table, 104);
QB_AT(zend_class_entry, constants_table, 116);
QB_AT(zend_class_entry, constructor, 164);
QB_AT(zend_class_entry, iterator_funcs, 212);
QB_AT(zend_class_entry, create_object, 240);
QB_AT(zend_class_entry, interfaces, 264);
QB_AT(zend_class_entry, trait_precedences, 284);
QB_AT(zend_class_entry, info, 288);
QB_SIZE(zend_constant, 32);
QB_ALIGN(zend_constant, QB_LAYOUT(4, 8));

// ---- modules and extensions ----------------------------------------------------------
QB_SIZE(zend_module_entry, 92);
QB_AT(zend_module_entry, functions, 24);
QB_AT(zend_module_entry, version, 48);
QB_AT(zend_module_entry, build_id, 88);
QB_SIZE(zend_function_entry, 20);
QB_SIZE(zend_extension, 104);
QB_AT(zend_extension, startup, 20);
QB_AT(zend_extension, op_array_handler, 40);
QB_AT(zend_extension, api_no_check, 64);
QB_AT(zend_extension, handle, 96);
QB_AT(zend_extension, resource_number, 100);
QB_SIZE(zend_extension_version_info, 8);
QB_SIZE(zend_ini_entry, 60);
QB_SIZE(zend_module_dep, 16);

// ---- files and lists -----------------------------------------------------------------
QB_SIZE(zend_file_handle, 60);
QB_AT(zend_file_handle, opened_path, 8);
QB_AT(zend_file_handle, handle, 12);
QB_AT(zend_file_handle, free_filename, 56);
QB_SIZE(zend_stream, 44);
QB_SIZE(zend_mmap, 24);
QB_SIZE(zend_llist, 28);
QB_SIZE(zend_llist_element, 12);
QB_AT(zend_llist_element, data, 8);
QB_SIZE(zend_stack, 12);
QB_SIZE(zend_ptr_stack, 20);

// ---- executor ------------------------------------------------------------------------
QB_SIZE(zend_execute_data, 72);
QB_SIZE(temp_variable, 16);
QB_ALIGN(temp_variable, QB_LAYOUT(4, 8));
QB_SIZE(struct _zend_vm_stack, 12);
QB_SIZE(zend_object, 16);
QB_SIZE(zend_objects_store, 16);

// ---- globals (CG, EG, PG): the same variables php5.dll exports ------------------------
QB_SIZE(zend_compiler_globals, QB_LAYOUT(444, 464));
QB_AT(zend_compiler_globals, active_class_entry, 60);
QB_AT(zend_compiler_globals, compiled_filename, 144);
QB_AT(zend_compiler_globals, active_op_array, 160);
QB_AT(zend_compiler_globals, function_table, 164);
QB_AT(zend_compiler_globals, class_table, 168);
QB_AT(zend_compiler_globals, in_compilation, 217);
QB_AT(zend_compiler_globals, open_files, QB_LAYOUT(240, 244));
QB_AT(zend_compiler_globals, compiler_options, QB_LAYOUT(324, 340));
QB_AT(zend_compiler_globals, context, QB_LAYOUT(340, 356));
QB_AT(zend_compiler_globals, interned_strings_start, QB_LAYOUT(376, 392));
QB_AT(zend_compiler_globals, interned_strings_top, QB_LAYOUT(384, 400));
QB_AT(zend_compiler_globals, interned_strings, QB_LAYOUT(392, 408));

// The saved FPU control word (EG(saved_fpu_cw), before `reserved`) exists where PHP's
// configure found a way to set the FPU: _FPU_SETCW with glibc, always on Windows (VC9's
// _controlfp_s; config.w32.h names _controlfp for mingw). Linux takes it from the
// engine's own php_config.h; Windows must have it.
#if defined(_WIN32)
static_assert(XPFPA_HAVE_CW, "php5.dll has EG(saved_fpu_cw): config.w32.h must define HAVE__CONTROLFP");
#define QB_FPU_CW 4
#elif XPFPA_HAVE_CW
#define QB_FPU_CW 4
#else
#define QB_FPU_CW 0
#endif
QB_SIZE(zend_executor_globals, QB_LAYOUT(712 + QB_FPU_CW, 880));
QB_AT(zend_executor_globals, uninitialized_zval, QB_LAYOUT(4, 8));
QB_AT(zend_executor_globals, opline_ptr, QB_LAYOUT(200, 208));
QB_AT(zend_executor_globals, active_symbol_table, QB_LAYOUT(204, 212));
QB_AT(zend_executor_globals, symbol_table, QB_LAYOUT(208, 216));
QB_AT(zend_executor_globals, included_files, QB_LAYOUT(248, 256));
QB_AT(zend_executor_globals, bailout, QB_LAYOUT(288, 296));
QB_AT(zend_executor_globals, error_reporting, QB_LAYOUT(292, 300));
QB_AT(zend_executor_globals, active_op_array, QB_LAYOUT(304, 312));
QB_AT(zend_executor_globals, function_table, QB_LAYOUT(308, 316));
QB_AT(zend_executor_globals, class_table, QB_LAYOUT(312, 320));
QB_AT(zend_executor_globals, zend_constants, QB_LAYOUT(316, 324));
QB_AT(zend_executor_globals, in_execution, QB_LAYOUT(340, 348));
QB_AT(zend_executor_globals, no_extensions, QB_LAYOUT(353, 361));
QB_AT(zend_executor_globals, regular_list, QB_LAYOUT(356, 520));
QB_AT(zend_executor_globals, persistent_list, QB_LAYOUT(396, 560));
QB_AT(zend_executor_globals, ini_directives, QB_LAYOUT(520, 684));
QB_AT(zend_executor_globals, exception, QB_LAYOUT(548, 712));
QB_AT(zend_executor_globals, opline_before_exception, QB_LAYOUT(556, 720));
QB_AT(zend_executor_globals, exception_op, QB_LAYOUT(560, 724));
QB_AT(zend_executor_globals, current_execute_data, QB_LAYOUT(644, 808));
QB_AT(zend_executor_globals, current_module, QB_LAYOUT(648, 812));
QB_AT(zend_executor_globals, start_op, QB_LAYOUT(688, 852));
QB_AT(zend_executor_globals, reserved, QB_LAYOUT(696 + QB_FPU_CW, 864));
#if defined(_WIN32)
QB_AT(zend_executor_globals, timed_out, 362);
QB_AT(zend_executor_globals, windows_version_info, 364);
QB_AT(zend_executor_globals, saved_fpu_cw, 860);   // VC9 has _controlfp_s: HAVE__CONTROLFP
#endif

QB_SIZE(php_core_globals, 308);
QB_AT(php_core_globals, include_path, 56);
QB_AT(php_core_globals, open_basedir, 60);

#undef QB_SIZE
#undef QB_ALIGN
#undef QB_AT
#undef QB_LAYOUT
#undef QB_FPU_CW
