// String comparison services.
//
// User names are compared without regard to ASCII case: strequal("Bob", "bob")
// is true. Null equals only null.
#pragma once

#include <cstddef>

bool strequal(const char *a, const char *b);
bool strnequal(const char *a, const char *b, size_t n);
int strncasecmp_m(const char *a, const char *b, size_t n);
char *strchr_m(const char *s, char c);
