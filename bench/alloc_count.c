// alloc_count: counts the heap allocations of the process it is preloaded into (glibc, Linux).
//
//   LD_PRELOAD=libbrindle_alloc_count.so BRINDLE_ALLOC_COUNT_FILE=/tmp/counter program
//
// malloc, calloc, realloc, aligned_alloc, posix_memalign, memalign, valloc and pvalloc are
// forwarded to glibc's own (__libc_malloc and its siblings), and each call that allocates adds one
// to a 64-bit counter. libstdc++'s operator new calls malloc (aligned_alloc for over-aligned
// types), so C++ allocations are counted too. What counts as an allocation:
//   - every call of malloc, calloc and the aligned family, whatever its size or result;
//   - a realloc whose result is a block other than the one it was given (it moved, or it was
//     given NULL); growing or shrinking in place is not counted.
// free is not interposed: the blocks come from glibc's allocator either way.
//
// The counter lives at offset 0 of a file that another process reads: the constructor maps the
// file named by $BRINDLE_ALLOC_COUNT_FILE (shared, at least 8 bytes long, which the reader
// prepares). Until then, and for good when the variable is unset or the file cannot be mapped,
// the count goes to a static of its own and nobody reads it. The hooks take no lock, allocate
// nothing and update the counter with relaxed atomics; a reader takes the difference of two
// readings, so the order against other memory does not matter.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

_Static_assert(ATOMIC_LLONG_LOCK_FREE == 2, "the shared counter needs lock-free 64-bit atomics");

static _Atomic(uint64_t) unread;
static _Atomic(_Atomic(uint64_t)*) counter = &unread;

__attribute__((constructor)) static void MapCounter(void) {
  const char* path = getenv("BRINDLE_ALLOC_COUNT_FILE");
  if (!path || !*path) return;
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // A shorter file would fault on the first access past its end.
  void* page = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size >= (off_t)sizeof(uint64_t)) {
    page = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (page != MAP_FAILED) atomic_store_explicit(&counter, (_Atomic(uint64_t)*)page, memory_order_relaxed);
}

static inline void Count(void) {
  atomic_fetch_add_explicit(atomic_load_explicit(&counter, memory_order_relaxed), 1, memory_order_relaxed);
}

static int IsPowerOfTwo(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  void* moved = __libc_realloc(block, size);
  if (moved && moved != block) Count();
  return moved;
}

void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  if (!IsPowerOfTwo(alignment)) {
    errno = EINVAL;
    return NULL;
  }
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
  Count();
  if (!IsPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  // errno belongs to the caller here: the result is the return value.
  const int saved = errno;
  void* block = __libc_memalign(alignment, size);
  errno = saved;
  if (!block) return ENOMEM;
  *result = block;
  return 0;
}

void* valloc(size_t size) {
  Count();
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  Count();
  return __libc_pvalloc(size);
}
