// String comparison services.
//
// User names are compared without regard to ASCII case: strequal("Bob", "bob")
// is true. Null equals only null. The comparison is strcasecmp's, byte by
// byte through tolower: in the C locale, which nothing here changes, only
// A-Z fold; other bytes, UTF-8 ones among them, are compared as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

bool strequal(const char *a, const char *b);
bool strnequal(const char *a, const char *b, size_t n);
int strncasecmp_m(const char *a, const char *b, size_t n);
char *strchr_m(const char *s, char c);

// Whether two names are one as the backend's lookups compare them: of one
// length, and equal to strncasecmp. For names without NUL bytes.
bool name_equal(std::string_view a, std::string_view b);
// FNV-1a (64 bits) of the bytes, for tables keyed by them.
uint64_t fnv1a_hash(std::string_view bytes);
// FNV-1a of the name with each byte folded as name_equal folds it: names
// that name_equal takes for one have one hash.
uint64_t name_fold_hash(std::string_view name);
