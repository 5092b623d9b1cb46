// A small JSON writer that builds one text at a time into a caller-supplied
// buffer of fixed size, with optional indentation (four spaces per level).
//
// Strings and keys are written between double quotes as given: callers pass
// text already escaped for JSON (replace_items_for_json). Errors never stop
// the caller: the first one is recorded, every later element call, jwEnd and
// jwClose do nothing, and jwClose reports it (jwErrorToString, jwErrorPos).
//
// One text can be under construction at a time; the state is process-wide
// and not re-entrant.
#pragma once

#include <cstdint>
#include <string>

namespace vomra {

enum JwNodeType : int { JW_OBJECT = 1, JW_ARRAY = 2 };

enum JwError : int {
    JWRITE_OK = 0,
    JWRITE_BUF_FULL = 1,    // output buffer full
    JWRITE_NOT_ARRAY = 2,   // tried to write Array value into Object
    JWRITE_NOT_OBJECT = 3,  // tried to write Object key/value into Array
    JWRITE_STACK_FULL = 4,  // array/object nesting > JWRITE_STACK_DEPTH
    JWRITE_STACK_EMPTY = 5, // stack underflow error (too many 'end's)
    JWRITE_NEST_ERROR = 6,  // nesting error, not all objects closed when jwClose() called
};

// Open objects and arrays, the root included.
inline constexpr int JWRITE_STACK_DEPTH = 32;

// Starts a text in `buffer` (`buflen` bytes, all cleared) with a root object
// or array (`root_type`), indented when `is_pretty` is non-zero. The last
// byte of the buffer is kept for the terminating zero, so the text is always
// terminated; a text that needs more room gives JWRITE_BUF_FULL and is cut.
void jwOpen(char *buffer, uint32_t buflen, int root_type, int is_pretty);

// Closes the root (a line feed first when indented); returns the error code,
// JWRITE_NEST_ERROR when a nested object or array is still open.
int jwClose();

// Closes the innermost nested object or array; returns the error code.
int jwEnd();

// The element call number (counting from 1 at jwOpen) at which the first
// error occurred.
int jwErrorPos();

// The text of an error code ("Unknown error" for codes outside the table).
const char *jwErrorToString(int err);

// Key/value pairs of the current object.
void jwObj_string(const char *key, const char *value);
void jwObj_int(const char *key, int32_t value);
void jwObj_double(const char *key, double value);
void jwObj_bool(const char *key, int one_or_zero);
void jwObj_null(const char *key);
void jwObj_raw(const char *key, const char *rawtext);
void jwObj_object(const char *key);
void jwObj_array(const char *key);

// Elements of the current array.
void jwArr_string(const char *value);
void jwArr_int(int32_t value);
void jwArr_double(double value);
void jwArr_bool(int one_or_zero);
void jwArr_null();
void jwArr_raw(const char *rawtext);
void jwArr_object();
void jwArr_array();

// Decimal text of a 32-bit value, "-" first for negative values.
std::string modp_itoa10(int32_t value);

// Decimal text of a double with at most `prec` (clamped to 0..9) fraction
// digits: trailing zeros and a bare decimal point are dropped; magnitudes
// above 2147483647 use the "%e" form; a value that is not a number is "nan".
std::string modp_dtoa2(double value, int prec);

} // namespace vomra
