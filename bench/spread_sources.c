/* Preloaded into a load client (wrk) that cannot choose its source address:
 * each IPv4 connect() to loopback is bound first to the next address of
 * WEBCFG_SOURCES ("127.0.0.2-6", the last byte's range), in turn, so one
 * client's connections come from several addresses, as many machines'
 * would, and no address passes the daemon's limit per address.
 *
 *   LD_PRELOAD=spread_sources.so WEBCFG_SOURCES=127.0.0.2-6 wrk -c128 ... */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static atomic_uint next;

/* The real connect and the range, found once: the first three bytes, and the first and count of
 * the last; count 0 when unset. */
static unsigned char base[3];
static unsigned first, count;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static int (*realConnect)(int, const struct sockaddr *, socklen_t);

static void readRange(void) {
    realConnect = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
    const char *text = getenv("WEBCFG_SOURCES");
    unsigned a, b, c, from, to;
    if (text && sscanf(text, "%u.%u.%u.%u-%u", &a, &b, &c, &from, &to) == 5 && a == 127 && b < 256 && c < 256 &&
        from <= to && to < 256) {
        base[0] = 127, base[1] = (unsigned char)b, base[2] = (unsigned char)c;
        first = from;
        count = to - from + 1;
    } else if (text) {
        fprintf(stderr, "spread_sources: WEBCFG_SOURCES wants 127.B.C.FROM-TO\n");
    }
}

int connect(int fd, const struct sockaddr *to, socklen_t size) {
    pthread_once(&once, readRange);
    if (count && to && to->sa_family == AF_INET && size >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in from;
        memset(&from, 0, sizeof from);
        from.sin_family = AF_INET;
        unsigned char address[4] = {base[0], base[1], base[2], (unsigned char)(first + atomic_fetch_add(&next, 1) % count)};
        memcpy(&from.sin_addr, address, 4);
        bind(fd, (const struct sockaddr *)&from, sizeof from);  /* refused: the kernel's choice stands */
    }
    return realConnect(fd, to, size);
}
