// What each operand of every PHP 5.4 opcode holds, one packed word per opcode number.
//
// PHP's compiler leaves operand types loose where the executor never looks (an unused
// result marked with stale bits, an op2 that names a class but carries another type, a
// break's level beside its loop index): the block builder normalizes every opline from
// this table before any analysis reads a type, so the passes can trust `op1_type`,
// `op2_type` and `result_type`. Numbers that PHP 5.4 leaves unassigned (116-131, 151) get
// a row with every operand unused, so that stray values there carry no operand into the
// analysis.
//
// Row layout: op2 code in bits 0-3, op1 code in 4-7, extended_value code in 8-15, result
// code in 16-19; 0xF (0xFF for extended_value) marks an unused operand. The codes:
//   op1     0 ordinary, 2 argument number, 3 break index, 4 continue index,
//           5 jump target, 6 class, 7 written variable, 8 released temporary
//   op2     0 ordinary, 1 opline number, 2 class when extended_value is
//           ZEND_FETCH_STATIC_MEMBER, 3 include kind, 4 argument number, 6 jump target,
//           7 class, 8 variable
//   result  0 not described, 1 class, 2 temporary value, 3 variable, 4 opline number
//   ext     0 ordinary, 1 opline number, 2 argument count, 3 argument number, 4 call of a
//           send, 5 cast type, 6 call flags, 7 fetch kind, 8 declaration detail,
//           9 send flags, 0A class fetch kind, 0B interface number, 0C isset or empty,
//           0D flag bit, 0E parent class temporary, 0F compound assignment kind,
//           10 foreach flags, 11 fetch type
#include "optimizer/optimizer.h"

const qb_op_info qb_op_table[QB_OPCODES] = {
    0x0FFFFF,  //   0 NOP
    0x02FF00,  //   1 ADD
    0x02FF00,  //   2 SUB
    0x02FF00,  //   3 MUL
    0x02FF00,  //   4 DIV
    0x02FF00,  //   5 MOD
    0x02FF00,  //   6 SL
    0x02FF00,  //   7 SR
    0x02FF00,  //   8 CONCAT
    0x02FF00,  //   9 BW_OR
    0x02FF00,  //  10 BW_AND
    0x02FF00,  //  11 BW_XOR
    0x02FF0F,  //  12 BW_NOT
    0x02FF00,  //  13 BOOL_NOT
    0x02FF00,  //  14 BOOL_XOR
    0x02FF00,  //  15 IS_IDENTICAL
    0x02FF00,  //  16 IS_NOT_IDENTICAL
    0x02FF00,  //  17 IS_EQUAL
    0x02FF00,  //  18 IS_NOT_EQUAL
    0x02FF00,  //  19 IS_SMALLER
    0x02FF00,  //  20 IS_SMALLER_OR_EQUAL
    0x02050F,  //  21 CAST
    0x02FF0F,  //  22 QM_ASSIGN
    0x030F00,  //  23 ASSIGN_ADD
    0x030F00,  //  24 ASSIGN_SUB
    0x030F00,  //  25 ASSIGN_MUL
    0x030F00,  //  26 ASSIGN_DIV
    0x030F00,  //  27 ASSIGN_MOD
    0x030F00,  //  28 ASSIGN_SL
    0x030F00,  //  29 ASSIGN_SR
    0x030F00,  //  30 ASSIGN_CONCAT
    0x030F00,  //  31 ASSIGN_BW_OR
    0x030F00,  //  32 ASSIGN_BW_AND
    0x030F00,  //  33 ASSIGN_BW_XOR
    0x03FF7F,  //  34 PRE_INC
    0x03FF7F,  //  35 PRE_DEC
    0x02FF7F,  //  36 POST_INC
    0x02FF7F,  //  37 POST_DEC
    0x03FF70,  //  38 ASSIGN
    0x03FF78,  //  39 ASSIGN_REF
    0x0FFF0F,  //  40 ECHO
    0x02FF0F,  //  41 PRINT
    0x0FFF5F,  //  42 JMP
    0x0FFF06,  //  43 JMPZ
    0x0FFF06,  //  44 JMPNZ
    0x0F0101,  //  45 JMPZNZ
    0x02FF06,  //  46 JMPZ_EX
    0x02FF06,  //  47 JMPNZ_EX
    0x02FF00,  //  48 CASE
    0x0F0D0F,  //  49 SWITCH_FREE
    0x0FFF30,  //  50 BRK
    0x0FFF40,  //  51 CONT
    0x02FF0F,  //  52 BOOL
    0x02FFFF,  //  53 INIT_STRING
    0x02FF00,  //  54 ADD_CHAR
    0x02FF00,  //  55 ADD_STRING
    0x02FF00,  //  56 ADD_VAR
    0x02FFFF,  //  57 BEGIN_SILENCE
    0x0FFF8F,  //  58 END_SILENCE
    0x0F0600,  //  59 INIT_FCALL_BY_NAME
    0x03020F,  //  60 DO_FCALL
    0x03020F,  //  61 DO_FCALL_BY_NAME
    0x0FFF0F,  //  62 RETURN
    0x03FF2F,  //  63 RECV
    0x03FF20,  //  64 RECV_INIT
    0x0F0404,  //  65 SEND_VAL
    0x0F0474,  //  66 SEND_VAR
    0x0F0474,  //  67 SEND_REF
    0x03FF6F,  //  68 NEW
    0x0F0000,  //  69 INIT_NS_FCALL_BY_NAME
    0x0FFF8F,  //  70 FREE
    0x020D00,  //  71 INIT_ARRAY
    0x020D00,  //  72 ADD_ARRAY_ELEMENT
    0x03FF03,  //  73 INCLUDE_OR_EVAL
    0x0FFF02,  //  74 UNSET_VAR
    0x0F0000,  //  75 UNSET_DIM
    0x0F0000,  //  76 UNSET_OBJ
    0x030D01,  //  77 FE_RESET
    0x021001,  //  78 FE_FETCH
    0x0FFF0F,  //  79 EXIT
    0x031100,  //  80 FETCH_R
    0x030770,  //  81 FETCH_DIM_R
    0x03FF00,  //  82 FETCH_OBJ_R
    0x031100,  //  83 FETCH_W
    0x03FF70,  //  84 FETCH_DIM_W
    0x03FF00,  //  85 FETCH_OBJ_W
    0x031100,  //  86 FETCH_RW
    0x03FF70,  //  87 FETCH_DIM_RW
    0x03FF00,  //  88 FETCH_OBJ_RW
    0x031100,  //  89 FETCH_IS
    0x03FF70,  //  90 FETCH_DIM_IS
    0x03FF00,  //  91 FETCH_OBJ_IS
    0x030300,  //  92 FETCH_FUNC_ARG
    0x030370,  //  93 FETCH_DIM_FUNC_ARG
    0x030300,  //  94 FETCH_OBJ_FUNC_ARG
    0x031100,  //  95 FETCH_UNSET
    0x03FF70,  //  96 FETCH_DIM_UNSET
    0x03FF00,  //  97 FETCH_OBJ_UNSET
    0x030700,  //  98 FETCH_DIM_TMP_VAR
    0x02FF00,  //  99 FETCH_CONSTANT
    0x0F0050,  // 100 GOTO
    0x000000,  // 101 EXT_STMT
    0x000000,  // 102 EXT_FCALL_BEGIN
    0x000000,  // 103 EXT_FCALL_END
    0x0FFFFF,  // 104 EXT_NOP
    0x0FFF0F,  // 105 TICKS
    0x0F0974,  // 106 SEND_VAR_NO_REF
    0x0F0160,  // 107 CATCH
    0x0FFF01,  // 108 THROW
    0x010A00,  // 109 FETCH_CLASS
    0x03FF0F,  // 110 CLONE
    0x0F000F,  // 111 RETURN_BY_REF
    0x03FF00,  // 112 INIT_METHOD_CALL
    0x0FFF00,  // 113 INIT_STATIC_METHOD_CALL
    0x020C00,  // 114 ISSET_ISEMPTY_VAR
    0x020C00,  // 115 ISSET_ISEMPTY_DIM_OBJ
    0x0FFFFF,  // 116 (unassigned)
    0x0FFFFF,  // 117 (unassigned)
    0x0FFFFF,  // 118 (unassigned)
    0x0FFFFF,  // 119 (unassigned)
    0x0FFFFF,  // 120 (unassigned)
    0x0FFFFF,  // 121 (unassigned)
    0x0FFFFF,  // 122 (unassigned)
    0x0FFFFF,  // 123 (unassigned)
    0x0FFFFF,  // 124 (unassigned)
    0x0FFFFF,  // 125 (unassigned)
    0x0FFFFF,  // 126 (unassigned)
    0x0FFFFF,  // 127 (unassigned)
    0x0FFFFF,  // 128 (unassigned)
    0x0FFFFF,  // 129 (unassigned)
    0x0FFFFF,  // 130 (unassigned)
    0x0FFFFF,  // 131 (unassigned)
    0x03FF00,  // 132 PRE_INC_OBJ
    0x03FF00,  // 133 PRE_DEC_OBJ
    0x02FF00,  // 134 POST_INC_OBJ
    0x02FF00,  // 135 POST_DEC_OBJ
    0x03FF00,  // 136 ASSIGN_OBJ
    0x00FF00,  // 137 OP_DATA
    0x02FF07,  // 138 INSTANCEOF
    0x01FF00,  // 139 DECLARE_CLASS
    0x010E00,  // 140 DECLARE_INHERITED_CLASS
    0x0FFF00,  // 141 DECLARE_FUNCTION
    0x0FFFFF,  // 142 RAISE_ABSTRACT_ERROR
    0x0F0800,  // 143 DECLARE_CONST
    0x0F0B60,  // 144 ADD_INTERFACE
    0x040E00,  // 145 DECLARE_INHERITED_CLASS_DELAYED
    0x0FFF6F,  // 146 VERIFY_ABSTRACT_CLASS
    0x03FF00,  // 147 ASSIGN_DIM
    0x020C00,  // 148 ISSET_ISEMPTY_PROP_OBJ
    0x0000FF,  // 149 HANDLE_EXCEPTION
    0x0000FF,  // 150 USER_OPCODE
    0x0FFFFF,  // 151 (unassigned)
    0x02FF06,  // 152 JMP_SET
    0x0FFF0F,  // 153 DECLARE_LAMBDA_FUNCTION
    0x0F0A00,  // 154 ADD_TRAIT
    0x0FFF0F,  // 155 BIND_TRAITS
    0x00FF00,  // 156 SEPARATE
    0x02FF0F,  // 157 QM_ASSIGN_VAR
    0x02FF00,  // 158 JMP_SET_VAR
};
