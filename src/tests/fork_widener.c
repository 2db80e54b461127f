/* Preloaded (LD_PRELOAD) by the fork tests: it holds a library's process-wide lock longer than the library
 * would, so that a fork made from the main thread while another thread holds it finds it held far more often
 * than by chance. VESK_WIDEN names what is widened (comma-separated), VESK_WIDEN_MS by how much (default 20):
 *   rnd        a thread's first gnutls_rnd: the first mutex it takes (GnuTLS's list of per-thread random
 *              generators) is let go that much later.
 *   libcrypto  every write lock of libcrypto that a thread other than the main one takes is let go that much
 *              later.
 * VESK_STALL_HOST names a host whose address lookup (getaddrinfo) stalls, as behind a name server that does not
 * answer: each lookup of it creates the file "entered.N" (N = 1, 2, ... in order) in the directory VESK_STALL_DIR,
 * then waits until a file "release" is there (at most 60 s) and finds no address. No other lookup changes.
 * Without VESK_WIDEN and VESK_STALL_HOST it changes nothing. Whatever VESK_WIDEN says, it counts the calls to libcrypto's locks made
 * on threads other than the main one (vesk_widener_libcrypto_locks). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int widen_rnd = -1;
static int widen_libcrypto;
static long widen_ns;

static void read_settings(void) {
    if (widen_rnd >= 0) return;
    const char *what = getenv("VESK_WIDEN");
    const char *ms = getenv("VESK_WIDEN_MS");
    widen_ns = (ms ? atol(ms) : 20) * 1000000L;
    widen_libcrypto = what && strstr(what, "libcrypto") != NULL;
    widen_rnd = what && strstr(what, "rnd") != NULL;
}

static void pause_widened(void) {
    struct timespec t = {widen_ns / 1000000000L, widen_ns % 1000000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

static int on_main_thread(void) { return syscall(SYS_gettid) == getpid(); }

/* The library's own `name`: the library is loaded already (by the caller of the function named), but maybe
 * privately (an extension module's dependencies are not in the global scope that RTLD_NEXT searches). */
static void *real_function(const char *library, const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (f) return f;
    void *handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    return handle ? dlsym(handle, name) : NULL;
}

/* ---- rnd ---- */

static __thread int rnd_drawn;
static __thread int in_first_rnd;
static __thread pthread_mutex_t *first_rnd_mutex;

int gnutls_rnd(int level, void *data, size_t len) {
    static int (*real)(int, void *, size_t);
    if (!real) real = (int (*)(int, void *, size_t))real_function("libgnutls.so.30", "gnutls_rnd");
    read_settings();
    if (!widen_rnd || rnd_drawn) return real(level, data, len);
    rnd_drawn = 1;
    in_first_rnd = 1;
    const int rv = real(level, data, len);
    in_first_rnd = 0;
    return rv;
}

int pthread_mutex_lock(pthread_mutex_t *m) {
    static int (*real)(pthread_mutex_t *);
    if (!real) real = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_lock");
    const int rv = real(m);
    if (in_first_rnd && !first_rnd_mutex) first_rnd_mutex = m;
    return rv;
}

int pthread_mutex_unlock(pthread_mutex_t *m) {
    static int (*real)(pthread_mutex_t *);
    if (!real) real = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_unlock");
    if (in_first_rnd && m == first_rnd_mutex) {
        in_first_rnd = 0;
        pause_widened();
    }
    return real(m);
}

/* ---- libcrypto ---- */

static atomic_long libcrypto_locks;

/* The calls to libcrypto's locks made so far on threads other than the main one. */
long vesk_widener_libcrypto_locks(void) { return atomic_load(&libcrypto_locks); }

static void count_lock(void) {
    if (!on_main_thread()) atomic_fetch_add(&libcrypto_locks, 1);
}

int CRYPTO_THREAD_read_lock(void *lock) {
    static int (*real)(void *);
    if (!real) real = (int (*)(void *))real_function("libcrypto.so.3", "CRYPTO_THREAD_read_lock");
    count_lock();
    return real(lock);
}

/* The write locks this thread holds (libcrypto's lock calls nest only a few deep). */
static __thread void *written[16];
static __thread int n_written;

int CRYPTO_THREAD_write_lock(void *lock) {
    static int (*real)(void *);
    if (!real) real = (int (*)(void *))real_function("libcrypto.so.3", "CRYPTO_THREAD_write_lock");
    count_lock();
    const int rv = real(lock);
    if (rv == 1 && n_written < 16) written[n_written++] = lock;
    return rv;
}

int CRYPTO_THREAD_unlock(void *lock) {
    static int (*real)(void *);
    if (!real) real = (int (*)(void *))real_function("libcrypto.so.3", "CRYPTO_THREAD_unlock");
    read_settings();
    for (int i = n_written - 1; i >= 0; --i) {
        if (written[i] != lock) continue;
        written[i] = written[--n_written];
        if (widen_libcrypto && !on_main_thread()) pause_widened();
        break;
    }
    return real(lock);
}

/* ---- getaddrinfo ---- */

static atomic_uint stall_entries;

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res) {
    static int (*real)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    if (!real) {
        real = (int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **))dlsym(RTLD_NEXT,
                                                                                                      "getaddrinfo");
    }
    const char *host = getenv("VESK_STALL_HOST");
    const char *dir = getenv("VESK_STALL_DIR");
    if (!host || !dir || !node || strcmp(node, host) != 0) return real(node, service, hints, res);
    char path[4096];
    snprintf(path, sizeof path, "%s/entered.%u", dir, atomic_fetch_add(&stall_entries, 1) + 1);
    const int fd = open(path, O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
    snprintf(path, sizeof path, "%s/release", dir);
    for (int i = 0; i < 6000 && access(path, F_OK) != 0; ++i) {
        struct timespec t = {0, 10000000L};
        nanosleep(&t, NULL);
    }
    return EAI_NONAME;
}
