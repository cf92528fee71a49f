// The inputs that crashed php-cgi once relocation had accepted them (found by the disk
// loader's fuzzer, and the forged internal method), made from source in the layout of
// the build: each a small script compiled by PHP and copied by the copy pass as the
// compile hook does, then the one field the finding forged patched in the copy. Made so,
// a change of the image layout costs a rebuild, not a hunt through old bytes.
//
// The unit test (relocate_test.cpp) makes every finding at run time, accepted without its
// patch and refused with its reason with it, and replays the files kept in
// tests/fuzz/regressions, which the fuzz target reads as seeds. `disk_loader_seeds
// --findings DIR` writes those files again (run it when the layout changes):
//
//   build/linux/tests/fuzz/disk_loader_seeds --findings tests/fuzz/regressions
//
// Needs the embedded engine started (qbt::engine_start).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../unit/image_fixture.h"

namespace qbt {

// An entry as the disk loader hands it to relocation: the entry's bytes (as many as its
// `size` says, its `next` holding the address it was made at), then its pointer map.
struct Finding {
    const char *file;    // its name in tests/fuzz/regressions
    const char *reason;  // what relocation says refusing it
    const char *source;
    // Forges the one field, in the image made at `e` with its pointer map; false when the
    // compiled code holds nothing to forge (PHP compiled the source otherwise).
    bool (*patch)(qb_entry *e, std::vector<uint32_t> &map);
};

namespace findings {

inline qb_body *main_body(qb_entry *e) { return qb_entry_main(e); }
inline qb_body *function(qb_entry *e) {
    return qb_entry_functions(e) ? qb_decl_function(qb_entry_functions(e)) : nullptr;
}
inline qb_class *klass(qb_entry *e) { return qb_entry_classes(e) ? qb_decl_class(qb_entry_classes(e)) : nullptr; }
inline qb_body *method(qb_entry *e) {
    qb_class *c = klass(e);
    return c && c->function_table.pListHead ? (qb_body *)c->function_table.pListHead->pData : nullptr;
}
// The `nth` instruction of the opcode in the body (0: the first), or null.
inline zend_op *find(qb_body *b, zend_uchar opcode, int nth = 0) {
    for (zend_uint i = 0; b && i < b->last; i++)
        if (b->opcodes[i].opcode == opcode && nth-- == 0) return &b->opcodes[i];
    return nullptr;
}
// The instruction that reads the variable `var` as its first operand, or null.
inline zend_op *reader(qb_body *b, zend_uint var) {
    for (zend_uint i = 0; b && i < b->last; i++)
        if ((b->opcodes[i].op1_type & (IS_TMP_VAR | IS_VAR)) && b->opcodes[i].op1.var == var) return &b->opcodes[i];
    return nullptr;
}

// Makes a method body read as internal, as a forger would: the type, the two words after
// fn_flags left zero, and every pointer of what only its user part leads to taken out of
// the map, so that relocation finds nothing else amiss.
inline bool make_internal(qb_entry *e, std::vector<uint32_t> &map) {
    qb_body *b = method(e);
    if (!b) return false;
    auto unlist = [&](const void *from, uint32_t bytes) {
        for (uint32_t i = 0; i + 4 <= bytes; i += 4) {
            uint32_t k = uint32_t((const char *)from + i - (const char *)e) / 4;
            map[k / 32] &= ~(1u << (k % 32));
        }
    };
    b->type = ZEND_INTERNAL_FUNCTION;
    unlist(b->opcodes, b->last * (uint32_t)sizeof(zend_op));
    if (b->literals) unlist(b->literals, (uint32_t)b->last_literal * (uint32_t)sizeof(zend_literal));
    if (b->vars) unlist(b->vars, (uint32_t)b->last_var * (uint32_t)sizeof(zend_compiled_variable));
    unlist((char *)b + QB_BODY_INTERNAL_SIZE, QB_BODY_USER_SIZE - QB_BODY_INTERNAL_SIZE);
    unlist(&b->opcodes, 4);
    b->opcodes = nullptr;
    b->last = 0;
    return true;
}

// A call that takes from the executor's stack more arguments than its body sent: a static
// method called with none, told it has 0x15000000 (the fuzzer's number).
inline bool call_taking_unsent(qb_entry *e, std::vector<uint32_t> &) {
    zend_op *call = find(main_body(e), ZEND_DO_FCALL_BY_NAME);
    if (!call || call->extended_value != 0) return false;
    call->extended_value = 0x15000000;
    return true;
}

// The inner call of strlen(str_repeat(...)) made a NOP that keeps its result: the outer
// call's send reads a variable that nothing writes.
inline bool temporary_never_written(qb_entry *e, std::vector<uint32_t> &) {
    qb_body *b = main_body(e);
    zend_op *call = find(b, ZEND_DO_FCALL_BY_NAME);
    if (!call || call->result_type != IS_VAR) return false;
    zend_op *send = reader(b, call->result.var);
    if (!send || send->opcode != ZEND_SEND_VAR_NO_REF) return false;
    call->opcode = ZEND_NOP;
    return true;
}

// A send that names no kind of call (neither a call known when compiled nor one by name).
inline bool send_to_no_call(qb_entry *e, std::vector<uint32_t> &) {
    zend_op *send = find(main_body(e), ZEND_SEND_VAR);
    if (!send || send->extended_value != ZEND_DO_FCALL_BY_NAME) return false;
    send->extended_value = 0;
    return true;
}

// The start of a call made a NOP that keeps the function's name: the send after it and the
// call then belong to no call started.
inline bool call_start_nop(qb_entry *e, std::vector<uint32_t> &) {
    zend_op *init = find(function(e), ZEND_INIT_FCALL_BY_NAME);
    if (!init || init->op2_type != IS_CONST) return false;
    init->opcode = ZEND_NOP;
    return true;
}

// A send made a NOP that keeps the variable it sent: the call then takes an argument that
// nothing sent.
inline bool send_nop(qb_entry *e, std::vector<uint32_t> &) {
    zend_op *send = find(main_body(e), ZEND_SEND_VAR);
    if (!send || send->op1_type != IS_CV) return false;
    send->opcode = ZEND_NOP;
    return true;
}

// A shift, whose handler writes a value, said to write a variable.
inline bool value_as_variable(qb_entry *e, std::vector<uint32_t> &) {
    zend_op *shift = find(main_body(e), ZEND_SR);
    if (!shift || shift->result_type != IS_TMP_VAR) return false;
    shift->result_type = IS_VAR;
    return true;
}

// A class without interfaces made to have 256 slots for them (the fuzzer's number), which
// no ZEND_ADD_INTERFACE of its code fills.
inline bool interface_slots(qb_entry *e, std::vector<uint32_t> &) {
    qb_class *c = klass(e);
    if (!c || c->num_interfaces != 0) return false;
    c->num_interfaces = 256;
    return true;
}

}  // namespace findings

inline const Finding kFindings[] = {
    {"forged-internal-method", "bad function type",
     "<?php class A { function m($x) { return $x . 'ok'; } }\n$a = new A; echo $a->m('m'), \"\\n\";\n",
     findings::make_internal},
    {"call-taking-unsent-arguments", "more arguments than were sent",
     "<?php class Test { static function foo() { return 'foo'; } }\necho Test::foo(), \"\\n\";\n",
     findings::call_taking_unsent},
    {"temporary-read-never-written", "result of an instruction that writes none",
     "<?php echo strlen(str_repeat('ab', 2)), \"\\n\";\n", findings::temporary_never_written},
    {"send-to-no-kind-of-call", "bad argument send", "<?php $s = 'abc';\necho strlen($s), \"\\n\";\n",
     findings::send_to_no_call},
    {"call-start-made-nop", "no instruction with operands",
     "<?php function foo($s) { return strlen($s); }\necho foo('abc'), \"\\n\";\n", findings::call_start_nop},
    {"send-made-nop", "no instruction with operands", "<?php $s = 'abc';\necho strlen($s), \"\\n\";\n",
     findings::send_nop},
    {"value-written-as-variable", "result of another kind than its instruction writes",
     "<?php $a = 8;\necho $a >> 1, \"\\n\";\n", findings::value_as_variable},
    {"interface-slots-nothing-fills", "more interfaces than are added",
     "<?php class Test { static function __callStatic($f, $args) { return $f . count($args); } }\n"
     "echo Test::two(1, 2), \"\\n\";\n",
     findings::interface_slots},
};

// The finding's entry made now from one compile: `sound` as the copy pass made it,
// `forged` the same bytes with the patch. False when the source does not compile or the
// patch finds nothing to forge.
inline bool make_finding(const Finding &f, std::string &sound, std::string &forged) {
    IsolatedCompile c;
    if (!c.compile(f.source, std::string(f.file) + ".php")) return false;
    uint32_t size = c.size();
    Block block(size);
    c.store(block.entry());
    qb_entry *e = block.entry();
    e->size = size;
    e->next = e;  // as the disk cache writes it
    std::vector<uint32_t> map = c.map;
    sound.assign(block.bytes(), size);
    sound.append((const char *)map.data(), map.size() * 4);
    bool ok = f.patch(e, map);
    forged.assign(block.bytes(), size);
    forged.append((const char *)map.data(), map.size() * 4);
    c.close();
    return ok;
}

// An entry that holds no code at all (a script of nothing but inline HTML that the
// compiler left empty, or one a forger cut down to its header), made at a fixed address:
// relocation accepts it.
inline std::string entry_without_code() {
    const char key[] = "/srv/www/empty.php";
    uint32_t size = QB_A8(QB_ENTRY_HEADER + (uint32_t)sizeof key);
    Block block(size);
    qb_entry *e = block.entry();
    e->next = (qb_entry *)(uintptr_t)0x08100000u;
    e->size = size;
    memcpy(e->realfilename, key, sizeof key);
    std::string out(block.bytes(), size);
    out.append(qb_pointer_map_words(size) * 4, '\0');
    return out;
}

// Relocates `bytes` as the fuzz target does, in a fresh 8-aligned block: the entry of as
// many bytes as its `size` says and the map after it (cut or filled with zeros to its
// length). True when relocation accepts it and the same walk, in place, accepts it again
// where it now lies; `reason` then empty, else why it was refused (after "in place: "
// when only the second walk refused it).
inline bool replay(const std::string &bytes, std::string &reason) {
    reason = "too short for an entry";
    if (bytes.size() < QB_ENTRY_HEADER + 1) return false;
    uint32_t size;
    memcpy(&size, bytes.data() + offsetof(qb_entry, size), 4);
    if (size < QB_ENTRY_HEADER + 1 || size > bytes.size()) return false;
    std::vector<uint64_t> block((size + 7) / 8);
    qb_entry *entry = (qb_entry *)block.data();
    memcpy(entry, bytes.data(), size);
    std::vector<uint32_t> map(qb_pointer_map_words(size));
    memcpy(map.data(), bytes.data() + size, std::min<size_t>(bytes.size() - size, map.size() * 4));
    if (!qb_relocate_image(entry, map.data())) {
        reason = qb_relocate_reason();
        return false;
    }
    if (!qb_image_check(entry, size)) {
        reason = std::string("in place: ") + qb_relocate_reason();
        return false;
    }
    reason = "";
    return true;
}

}  // namespace qbt
