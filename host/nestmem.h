// nestmem: the host's hierarchical allocator.
//
// Every object may have a parent; freeing an object frees all its children
// first (depth first, youngest child first), running each object's destructor
// if it has one. Objects carry a type name: nestmem_get_type_abort() checks it
// and aborts the process with a clear message on a mismatch, so a wrong cast of
// a private-data pointer is caught at once instead of corrupting memory.
//
// Calling sequence:
//   T *p = (T *)nestmem_zero(parent, sizeof(T), "struct T");   // or NESTMEM_ZERO
//   char *s = nestmem_strdup(p, "text");                        // child of p
//   nestmem_free(p);                                            // frees s too
//
// nestmem_tos() is the temporary context of the current backend call. The
// host's call wrappers (pdb_framework.h) free it after every backend call;
// host programs that call backend slots directly call nestmem_tos_free().
//
// Failure: every allocating function returns null when memory is short, or
// when a test has armed nestmem_fail_after(). Nothing here throws.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

typedef void NESTMEM_CTX;

#define KOV_STRINGIFY2(x) #x
#define KOV_STRINGIFY(x) KOV_STRINGIFY2(x)
// Source-location text "file:line" passed to the allocator's and the log's entry points.
#define KOV_LOCATION __FILE__ ":" KOV_STRINGIFY(__LINE__)

// A new zeroed object of `size` bytes, child of `parent` (null: no parent).
void *nestmem_zero(const void *parent, size_t size, const char *type_name);
#define NESTMEM_ZERO(parent, type) ((type *)nestmem_zero((parent), sizeof(type), #type))

// Copies of texts, children of `parent`. Type name "char".
char *nestmem_strdup(const void *parent, const char *text);
char *nestmem_strndup(const void *parent, const char *text, size_t n);
char *nestmem_asprintf(const void *parent, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Resize an object made by nestmem_zero or nestmem_realloc; a null `ptr` makes a new
// child of `parent`. New bytes are zeroed. On failure the old object is unchanged.
void *nestmem_realloc(const void *parent, void *ptr, size_t size, const char *type_name);

// Run `fn(ptr)` just before the object's memory is released.
void nestmem_set_destructor(void *ptr, void (*fn)(void *));

// Release `ptr` and its children. A null pointer is ignored. Returns 0.
int nestmem_free_loc(void *ptr, const char *location);
#define nestmem_free(ptr) nestmem_free_loc((ptr), KOV_LOCATION)

// `ptr` itself when its type name is `type_name` (or when ptr is null);
// otherwise abort() after printing both names and `location` to stderr.
void *nestmem_get_type_abort_loc(const void *ptr, const char *type_name, const char *location);
#define nestmem_get_type_abort(ptr, type_name) \
  nestmem_get_type_abort_loc((ptr), (type_name), KOV_LOCATION)

const char *nestmem_get_name(const void *ptr);
const void *nestmem_parent(const void *ptr);
size_t nestmem_total_blocks(const void *ptr);  // ptr and all its descendants

// The temporary context of the current backend call, made on first use.
NESTMEM_CTX *nestmem_tos_loc(const char *location);
#define nestmem_tos() nestmem_tos_loc(KOV_LOCATION)
void nestmem_tos_free(void);

// Replace every occurrence of `pattern` in `text` by `insert` (or only the
// first when `first_only`). With `remove_unsafe`, every character of `insert`
// that a POSIX shell could treat as syntax is dropped before it is inserted:
// only letters, digits, bytes >= 0x80 and "._-+@,=:%^/" are kept. With
// `keep_trailing_dollar`, a '$' that ends `insert` is kept when the template
// goes on with the end of the text or a blank after the pattern (a '$' there
// cannot start an expansion), so that machine account names survive.
// Returns a new text under `ctx`, or null.
char *nestmem_string_sub2(NESTMEM_CTX *ctx, const char *text, const char *pattern,
                          const char *insert, bool remove_unsafe, bool first_only,
                          bool keep_trailing_dollar);

// The same substitution for several patterns in one pass: at each place the
// first of `subs` whose pattern starts there is replaced, and what is
// inserted is never searched again (an insert holding a pattern stays text).
// `altered` (optional) tells the first place where an insert did not go in as
// it was given, because the filter dropped some of it: the index of its
// pattern in `subs` (`n` when every insert went in whole), and the offset and
// length of what went in instead. Null texts and empty patterns as above.
struct nestmem_sub {
  const char *pattern;
  const char *insert;
};
struct nestmem_sub_altered {
  size_t sub;
  size_t offset;
  size_t length;
};
char *nestmem_string_sub_all(NESTMEM_CTX *ctx, const char *text, const struct nestmem_sub *subs,
                             size_t n, bool remove_unsafe, bool first_only,
                             bool keep_trailing_dollar, struct nestmem_sub_altered *altered);

// Append one element of `element_size` bytes to the growable array `*array`
// (a child of `ctx`) holding `*num_elements` elements with room for
// `*array_size`. Grows the array by doubling. On failure sets *array_size to -1
// and leaves the array as it was.
void add_to_large_array(NESTMEM_CTX *ctx, size_t element_size, const void *element, void *array,
                        uint32_t *num_elements, ssize_t *array_size);

// Fault injection for tests: after `n` further successful allocations the
// next one fails (once); n < 0 disarms. Making the temporary context
// (nestmem_tos) is not counted.
void nestmem_fail_after(long n);
