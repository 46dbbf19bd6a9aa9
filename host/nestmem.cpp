// The hierarchical allocator.
//
// Each object is a chunk: a header followed by the caller's bytes. The header
// links the chunk to its parent, its youngest child and its siblings (a doubly
// linked list, youngest first), and carries the type name, the size and an
// optional destructor. A magic word catches pointers that were not made here
// (or were already freed) before their links are followed.
#include "nestmem.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMagicLive = 0x4e4d454du;   // "NMEM"
constexpr uint32_t kMagicFreed = 0x44454144u;  // "DEAD"

struct alignas(alignof(std::max_align_t)) Chunk {
  uint32_t magic;
  Chunk *parent;
  Chunk *child;  // youngest child
  Chunk *next;   // older sibling
  Chunk *prev;   // younger sibling
  const char *name;
  size_t size;
  void (*destructor)(void *);
};

long g_fail_after = -1;
void *g_tos = nullptr;

void *payload(Chunk *c) { return reinterpret_cast<char *>(c) + sizeof(Chunk); }

[[noreturn]] void bad_pointer(const void *ptr, const char *what, const char *location) {
  fprintf(stderr, "nestmem: %s: %p is not a live nestmem object (at %s)\n", what, ptr,
          location != nullptr ? location : "?");
  abort();
}

Chunk *chunk_of(const void *ptr, const char *what, const char *location) {
  auto *c =
      reinterpret_cast<Chunk *>(const_cast<char *>(static_cast<const char *>(ptr)) - sizeof(Chunk));
  if (c->magic != kMagicLive) {
    bad_pointer(ptr, what, location);
  }
  return c;
}

// One armed fault: the allocation after `g_fail_after` successes fails, with
// errno ENOMEM as a real allocation failure leaves it.
bool injected_failure() {
  if (g_fail_after < 0) {
    return false;
  }
  if (g_fail_after == 0) {
    g_fail_after = -1;
    errno = ENOMEM;
    return true;
  }
  g_fail_after--;
  return false;
}

void link_child(Chunk *parent, Chunk *c) {
  c->parent = parent;
  c->prev = nullptr;
  c->next = nullptr;
  if (parent == nullptr) {
    return;
  }
  c->next = parent->child;
  if (parent->child != nullptr) {
    parent->child->prev = c;
  }
  parent->child = c;
}

void unlink_chunk(Chunk *c) {
  if (c->prev != nullptr) {
    c->prev->next = c->next;
  } else if (c->parent != nullptr) {
    c->parent->child = c->next;
  }
  if (c->next != nullptr) {
    c->next->prev = c->prev;
  }
  c->parent = c->prev = c->next = nullptr;
}

void free_chunk(Chunk *c) {
  // Children first, youngest first; each child unlinks itself.
  while (c->child != nullptr) {
    Chunk *kid = c->child;
    unlink_chunk(kid);
    free_chunk(kid);
  }
  if (c->destructor != nullptr) {
    void (*fn)(void *) = c->destructor;
    c->destructor = nullptr;
    fn(payload(c));
    // A destructor may have hung new children on its object; they go too.
    while (c->child != nullptr) {
      Chunk *kid = c->child;
      unlink_chunk(kid);
      free_chunk(kid);
    }
  }
  if (payload(c) == g_tos) {
    g_tos = nullptr;
  }
  c->magic = kMagicFreed;
  free(c);
}

size_t count_blocks(const Chunk *c) {
  size_t n = 1;
  for (const Chunk *kid = c->child; kid != nullptr; kid = kid->next) {
    n += count_blocks(kid);
  }
  return n;
}

void *new_chunk(const void *parent, size_t size, const char *type_name, bool injectable = true) {
  Chunk *p = parent != nullptr ? chunk_of(parent, "parent", nullptr) : nullptr;
  if (size > SIZE_MAX - sizeof(Chunk) || (injectable && injected_failure())) {
    return nullptr;
  }
  auto *c = static_cast<Chunk *>(calloc(1, sizeof(Chunk) + size));
  if (c == nullptr) {
    return nullptr;
  }
  c->magic = kMagicLive;
  c->name = type_name != nullptr ? type_name : "";
  c->size = size;
  link_child(p, c);
  return payload(c);
}

}  // namespace

void *nestmem_zero(const void *parent, size_t size, const char *type_name) {
  return new_chunk(parent, size, type_name);
}

char *nestmem_strndup(const void *parent, const char *text, size_t n) {
  if (text == nullptr) {
    return nullptr;
  }
  size_t len = strnlen(text, n);
  auto *s = static_cast<char *>(new_chunk(parent, len + 1, "char"));
  if (s != nullptr) {
    memcpy(s, text, len);
    s[len] = '\0';
  }
  return s;
}

char *nestmem_strdup(const void *parent, const char *text) {
  if (text == nullptr) {
    return nullptr;
  }
  return nestmem_strndup(parent, text, strlen(text));
}

char *nestmem_asprintf(const void *parent, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int len = vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  char *s = nullptr;
  if (len >= 0) {
    s = static_cast<char *>(new_chunk(parent, static_cast<size_t>(len) + 1, "char"));
    if (s != nullptr) {
      vsnprintf(s, static_cast<size_t>(len) + 1, format, ap2);
    }
  }
  va_end(ap2);
  return s;
}

void *nestmem_realloc(const void *parent, void *ptr, size_t size, const char *type_name) {
  if (ptr == nullptr) {
    return new_chunk(parent, size, type_name);
  }
  Chunk *c = chunk_of(ptr, "realloc", nullptr);
  if (size > SIZE_MAX - sizeof(Chunk) || injected_failure()) {
    return nullptr;
  }
  size_t old_size = c->size;
  Chunk *up = c->parent;
  Chunk *younger = c->prev;
  Chunk *older = c->next;
  auto *n = static_cast<Chunk *>(realloc(c, sizeof(Chunk) + size));
  if (n == nullptr) {
    return nullptr;
  }
  // The chunk may have moved: repair every link that pointed at it.
  if (younger != nullptr) {
    younger->next = n;
  } else if (up != nullptr) {
    up->child = n;
  }
  if (older != nullptr) {
    older->prev = n;
  }
  for (Chunk *kid = n->child; kid != nullptr; kid = kid->next) {
    kid->parent = n;
  }
  if (size > old_size) {
    memset(static_cast<char *>(payload(n)) + old_size, 0, size - old_size);
  }
  n->size = size;
  if (type_name != nullptr) {
    n->name = type_name;
  }
  if (g_tos == ptr) {
    g_tos = payload(n);
  }
  return payload(n);
}

void nestmem_set_destructor(void *ptr, void (*fn)(void *)) {
  if (ptr == nullptr) {
    return;
  }
  chunk_of(ptr, "set_destructor", nullptr)->destructor = fn;
}

int nestmem_free_loc(void *ptr, const char *location) {
  if (ptr == nullptr) {
    return 0;
  }
  Chunk *c = chunk_of(ptr, "free", location);
  unlink_chunk(c);
  free_chunk(c);
  return 0;
}

void *nestmem_get_type_abort_loc(const void *ptr, const char *type_name, const char *location) {
  if (ptr == nullptr) {
    return nullptr;
  }
  Chunk *c = chunk_of(ptr, "type check", location);
  if (type_name == nullptr || strcmp(c->name, type_name) != 0) {
    fprintf(stderr, "nestmem: type mismatch at %s: expected \"%s\", found \"%s\"\n",
            location != nullptr ? location : "?", type_name != nullptr ? type_name : "(null)",
            c->name);
    fflush(stderr);
    abort();
  }
  return const_cast<void *>(ptr);
}

const char *nestmem_get_name(const void *ptr) {
  if (ptr == nullptr) {
    return nullptr;
  }
  return chunk_of(ptr, "get_name", nullptr)->name;
}

const void *nestmem_parent(const void *ptr) {
  if (ptr == nullptr) {
    return nullptr;
  }
  Chunk *p = chunk_of(ptr, "parent", nullptr)->parent;
  return p != nullptr ? payload(p) : nullptr;
}

size_t nestmem_total_blocks(const void *ptr) {
  if (ptr == nullptr) {
    return 0;
  }
  return count_blocks(chunk_of(ptr, "total_blocks", nullptr));
}

NESTMEM_CTX *nestmem_tos_loc(const char *location) {
  if (g_tos == nullptr) {
    // Not subject to fault injection: whether the context exists already
    // must not shift which of the caller's allocations an armed test fails.
    g_tos = new_chunk(nullptr, 0, "nestmem_tos", false);
    if (g_tos == nullptr) {
      fprintf(stderr, "nestmem: cannot make the temporary context (at %s)\n",
              location != nullptr ? location : "?");
    }
  }
  return g_tos;
}

void nestmem_tos_free(void) {
  void *tos = g_tos;
  g_tos = nullptr;
  nestmem_free(tos);
}

namespace {

// Kept by the shell-safe filter: nothing here is syntax to a POSIX shell in any
// quoting context of an unquoted word (no blanks, quotes, $, `, \, ;, &, |,
// <, >, (, ), {, }, [, ], *, ?, ~, #, !, newlines).
bool is_shell_safe(unsigned char c) {
  if (c >= 0x80) {
    return true;
  }
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return c != '\0' && strchr("._-+@,=:%^/", c) != nullptr;
}

}  // namespace

namespace {

struct SubRules {
  bool remove_unsafe;
  bool first_only;
  bool keep_trailing_dollar;
};

// The first of `subs` whose (non-empty) pattern starts at `p`, or null.
const struct nestmem_sub *sub_at(const char *p, const struct nestmem_sub *subs, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const char *pat = subs[i].pattern;
    if (pat != nullptr && *pat != '\0' && strncmp(p, pat, strlen(pat)) == 0) {
      return &subs[i];
    }
  }
  return nullptr;
}

// Writes the insert of `sub` as it goes in before `after` to `w` (null: only
// counts) and gives its length.
size_t put_insert(char *w, const char *insert, const char *after, const SubRules &rules) {
  size_t len = 0;
  for (const char *c = insert; *c != '\0'; c++) {
    if (!rules.remove_unsafe || is_shell_safe(static_cast<unsigned char>(*c))) {
      if (w != nullptr) w[len] = *c;
      len++;
    }
  }
  const size_t ilen = strlen(insert);
  if (rules.remove_unsafe && rules.keep_trailing_dollar && ilen > 0 && insert[ilen - 1] == '$' &&
      (*after == '\0' || *after == ' ' || *after == '\t')) {
    // A '$' followed by nothing or a blank is literal to the shell.
    if (w != nullptr) w[len] = '$';
    len++;
  }
  return len;
}

// One pass over `text`: writes the result to `out` (null: only counts) and
// gives its length.
size_t substitute(char *out, const char *text, const struct nestmem_sub *subs, size_t n,
                  const SubRules &rules, struct nestmem_sub_altered *altered) {
  size_t len = 0;
  bool replaced = false;
  for (const char *p = text; *p != '\0';) {
    const struct nestmem_sub *hit = (rules.first_only && replaced) ? nullptr : sub_at(p, subs, n);
    if (hit == nullptr) {
      if (out != nullptr) out[len] = *p;
      len++;
      p++;
      continue;
    }
    replaced = true;
    const char *insert = hit->insert != nullptr ? hit->insert : "";
    p += strlen(hit->pattern);
    const size_t put = put_insert(out != nullptr ? out + len : nullptr, insert, p, rules);
    if (out != nullptr && altered != nullptr && altered->sub == n &&
        (put != strlen(insert) || memcmp(out + len, insert, put) != 0)) {
      *altered = nestmem_sub_altered{static_cast<size_t>(hit - subs), len, put};
    }
    len += put;
  }
  return len;
}

}  // namespace

char *nestmem_string_sub_all(NESTMEM_CTX *ctx, const char *text, const struct nestmem_sub *subs,
                             size_t n, bool remove_unsafe, bool first_only,
                             bool keep_trailing_dollar, struct nestmem_sub_altered *altered) {
  if (altered != nullptr) {
    *altered = nestmem_sub_altered{n, 0, 0};
  }
  if (text == nullptr || (n > 0 && subs == nullptr)) {
    return nullptr;
  }
  const SubRules rules{remove_unsafe, first_only, keep_trailing_dollar};
  const size_t len = substitute(nullptr, text, subs, n, rules, nullptr);
  char *out = static_cast<char *>(nestmem_zero(ctx, len + 1, "char"));
  if (out == nullptr) {
    return nullptr;
  }
  substitute(out, text, subs, n, rules, altered);
  return out;
}

char *nestmem_string_sub2(NESTMEM_CTX *ctx, const char *text, const char *pattern,
                          const char *insert, bool remove_unsafe, bool first_only,
                          bool keep_trailing_dollar) {
  if (pattern == nullptr) {
    return nullptr;
  }
  const struct nestmem_sub sub = {pattern, insert};
  return nestmem_string_sub_all(ctx, text, &sub, 1, remove_unsafe, first_only, keep_trailing_dollar,
                                nullptr);
}

void add_to_large_array(NESTMEM_CTX *ctx, size_t element_size, const void *element, void *array,
                        uint32_t *num_elements, ssize_t *array_size) {
  if (array == nullptr || num_elements == nullptr || array_size == nullptr || *array_size < 0) {
    return;
  }
  void **arr = static_cast<void **>(array);
  if (*num_elements == UINT32_MAX) {
    *array_size = -1;
    return;
  }
  if (*arr == nullptr || static_cast<ssize_t>(*num_elements) >= *array_size) {
    // Double the capacity (at least 2, and always past the element count).
    ssize_t want = *array_size < 2 ? 2 : *array_size;
    while (want <= static_cast<ssize_t>(*num_elements)) {
      want *= 2;
    }
    size_t esz = element_size != 0 ? element_size : 1;
    if (static_cast<size_t>(want) > SIZE_MAX / esz) {
      *array_size = -1;
      return;
    }
    void *grown = nestmem_realloc(ctx, *arr, static_cast<size_t>(want) * esz, "large array");
    if (grown == nullptr) {
      *array_size = -1;
      return;
    }
    *arr = grown;
    *array_size = want;
  }
  memcpy(static_cast<char *>(*arr) + static_cast<size_t>(*num_elements) * element_size, element,
         element_size);
  (*num_elements)++;
}

void nestmem_fail_after(long n) { g_fail_after = n < 0 ? -1 : n; }
