/*
 * A fault injector for the service's own tests, loaded with LD_PRELOAD: it makes chosen
 * calls of write, pwrite, fdatasync, ftruncate or send on a chosen file fail, stop short, or
 * kill the process right after they are made. The real code runs; only the chosen call
 * misbehaves.
 *
 *   VEQ_FAULTS  faults separated by ';', each CALL:FILE:SKIP:COUNT:ACTION[:PERCENT]
 *               CALL    write | pwrite | fdatasync | ftruncate | send
 *               FILE    the end of the file's path, e.g. /veq.log or /veq.db-wal ("]" for any
 *                       socket, whose link reads "socket:[INODE]")
 *               SKIP    matching calls to let through first
 *               COUNT   matching calls to fault after those (-1: all)
 *               ACTION  eio | enospc (fail) | short (write half, then report that) |
 *                       kill (make the call, then SIGKILL the process) |
 *                       die (SIGKILL the process in place of the call) |
 *                       torn (write half, then SIGKILL the process: a crash mid-write) |
 *                       stall (write VEQ_FAULT_STALLED, wait until VEQ_FAULT_RELEASE
 *                       exists, then make the call: a disk that takes as long as a test
 *                       wants) |
 *                       lose (fdatasync only: write to VEQ_FAULT_LOST the file's size when
 *                       its last good fdatasync began, then SIGKILL the process in place of
 *                       the call: power lost, the test cuts the file back to that size)
 *               PERCENT only this share of the calls in the window, picked at random
 *   VEQ_FAULT_ARM   a path: calls are matched only once this file exists
 *   VEQ_FAULT_TEXT  writes are matched only when what they write holds this text
 *   VEQ_FAULT_SPARE a thread's name: its calls are never matched
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum { kWrite, kPwrite, kFdatasync, kFtruncate, kSend };
enum { kEio, kEnospc, kShort, kKill, kDie, kStall, kTorn, kLose };

struct fault {
  int call, action;
  char file[64];
  long skip, count;
  int percent;
  atomic_long seen;
};

static struct fault faults[4];
static int nfaults = -1;
static pthread_once_t once_ = PTHREAD_ONCE_INIT;

static int parse_call(const char* s) {
  if (strcmp(s, "write") == 0) return kWrite;
  if (strcmp(s, "pwrite") == 0) return kPwrite;
  if (strcmp(s, "fdatasync") == 0) return kFdatasync;
  if (strcmp(s, "ftruncate") == 0) return kFtruncate;
  if (strcmp(s, "send") == 0) return kSend;
  return -1;
}

static int parse_action(const char* s) {
  if (strcmp(s, "eio") == 0) return kEio;
  if (strcmp(s, "enospc") == 0) return kEnospc;
  if (strcmp(s, "short") == 0) return kShort;
  if (strcmp(s, "kill") == 0) return kKill;
  if (strcmp(s, "die") == 0) return kDie;
  if (strcmp(s, "stall") == 0) return kStall;
  if (strcmp(s, "torn") == 0) return kTorn;
  if (strcmp(s, "lose") == 0) return kLose;
  return -1;
}

static void load(void) {
  nfaults = 0;
  const char* list = getenv("VEQ_FAULTS");
  if (list == NULL) return;
  char buf[512];
  snprintf(buf, sizeof buf, "%s", list);
  char* save = NULL;
  for (char* f = strtok_r(buf, ";", &save); f != NULL && nfaults < 4; f = strtok_r(NULL, ";", &save)) {
    char call[16], file[64], action[16];
    long skip, count;
    int percent = 100;
    if (sscanf(f, "%15[^:]:%63[^:]:%ld:%ld:%15[^:]:%d", call, file, &skip, &count, action, &percent) < 5) continue;
    struct fault* x = &faults[nfaults];
    x->call = parse_call(call);
    x->action = parse_action(action);
    if (x->call < 0 || x->action < 0) continue;
    snprintf(x->file, sizeof x->file, "%s", file);
    x->skip = skip;
    x->count = count;
    x->percent = percent;
    atomic_init(&x->seen, 0);
    ++nfaults;
  }
}

/* The fault that this call on fd (writing len bytes at buf, for a write) is to suffer, or NULL. */
static struct fault* chosen(int call, int fd, const void* buf, size_t n_buf) {
  pthread_once(&once_, load);
  if (nfaults == 0) return NULL;
  const char* arm = getenv("VEQ_FAULT_ARM");
  if (arm != NULL && access(arm, F_OK) != 0) return NULL;
  const char* spare = getenv("VEQ_FAULT_SPARE");
  char name[16];
  if (spare != NULL && pthread_getname_np(pthread_self(), name, sizeof name) == 0 && strcmp(name, spare) == 0)
    return NULL;
  const char* text = getenv("VEQ_FAULT_TEXT");
  if (text != NULL && buf != NULL && memmem(buf, n_buf, text, strlen(text)) == NULL) return NULL;
  char link[64], path[512];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return NULL;
  path[n] = '\0';
  for (int i = 0; i < nfaults; ++i) {
    struct fault* x = &faults[i];
    size_t len = strlen(x->file), plen = (size_t)n;
    if (x->call != call || plen < len || strcmp(path + plen - len, x->file) != 0) continue;
    long k = atomic_fetch_add(&x->seen, 1);
    if (k < x->skip || (x->count >= 0 && k >= x->skip + x->count)) continue;
    /* The same calls each run: a hash of the call's number picks them. */
    unsigned long h = (unsigned long)k * 2654435761ul;
    if (x->percent < 100 && (long)((h >> 8) % 100) >= x->percent) continue;
    return x;
  }
  return NULL;
}

static void die(void) {
  kill(getpid(), SIGKILL);
}

/* Says that a call stalls, then waits until the test lets it go. */
static void stall(void) {
  const char* stalled = getenv("VEQ_FAULT_STALLED");
  const char* release = getenv("VEQ_FAULT_RELEASE");
  if (stalled != NULL) {
    int fd = open(stalled, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  while (release != NULL && access(release, F_OK) != 0) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
}

/* The C library's own function name, past this one (dlsym gives an object pointer). */
#define REAL(fn, name)                  \
  do {                                  \
    if (fn == NULL) {                   \
      void* p = dlsym(RTLD_NEXT, name); \
      memcpy(&fn, &p, sizeof fn);       \
    }                                   \
  } while (0)

static long fail(struct fault* x) {
  if (x->action == kDie) die();
  errno = x->action == kEnospc ? ENOSPC : EIO;
  return -1;
}

ssize_t write(int fd, const void* buf, size_t len) {
  static ssize_t (*real)(int, const void*, size_t);
  REAL(real, "write");
  struct fault* x = chosen(kWrite, fd, buf, len);
  if (x == NULL) return real(fd, buf, len);
  if (x->action == kStall) {
    stall();
    return real(fd, buf, len);
  }
  if (x->action == kShort) return real(fd, buf, len / 2);
  if (x->action == kTorn) {
    real(fd, buf, len / 2);
    die();
  }
  if (x->action == kKill) {
    ssize_t r = real(fd, buf, len);
    die();
    return r;
  }
  return fail(x);
}

ssize_t pwrite64(int fd, const void* buf, size_t len, off_t at) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  REAL(real, "pwrite64");
  struct fault* x = chosen(kPwrite, fd, buf, len);
  if (x == NULL) return real(fd, buf, len, at);
  if (x->action == kStall) {
    stall();
    return real(fd, buf, len, at);
  }
  if (x->action == kShort) return real(fd, buf, len / 2, at);
  if (x->action == kKill) {
    ssize_t r = real(fd, buf, len, at);
    die();
    return r;
  }
  return fail(x);
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t at) {
  return pwrite64(fd, buf, len, at);
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static ssize_t (*real)(int, const void*, size_t, int);
  REAL(real, "send");
  struct fault* x = chosen(kSend, fd, buf, len);
  if (x == NULL) return real(fd, buf, len, flags);
  if (x->action == kStall) {
    stall();
    return real(fd, buf, len, flags);
  }
  if (x->action == kShort) return real(fd, buf, len / 2, flags);
  if (x->action == kKill) {
    ssize_t r = real(fd, buf, len, flags);
    die();
    return r;
  }
  return fail(x);
}

/* Each file's size at its last good fdatasync (by inode), for lose: what the disk holds. */
static struct {
  dev_t dev;
  ino_t ino;
  off_t size;
} synced_[16];
static pthread_mutex_t synced_mu_ = PTHREAD_MUTEX_INITIALIZER;

/* Concurrent syncs may end out of order: the larger size was on the disk. */
static void note_synced(const struct stat* st) {
  pthread_mutex_lock(&synced_mu_);
  int i = 0;
  while (i < 15 && synced_[i].ino != 0 && (synced_[i].dev != st->st_dev || synced_[i].ino != st->st_ino)) ++i;
  if (synced_[i].ino != st->st_ino || synced_[i].dev != st->st_dev || synced_[i].size < st->st_size)
    synced_[i].dev = st->st_dev, synced_[i].ino = st->st_ino, synced_[i].size = st->st_size;
  pthread_mutex_unlock(&synced_mu_);
}

/* Says how much of fd's file its last good sync put on the disk (nothing, if none did), and
 * dies: what power lost leaves. */
static void lose(int fd) {
  struct stat st;
  off_t size = 0;
  if (fstat(fd, &st) == 0) {
    pthread_mutex_lock(&synced_mu_);
    for (int i = 0; i < 16; ++i)
      if (synced_[i].dev == st.st_dev && synced_[i].ino == st.st_ino) size = synced_[i].size;
    pthread_mutex_unlock(&synced_mu_);
  }
  const char* lost = getenv("VEQ_FAULT_LOST");
  if (lost != NULL) {
    FILE* f = fopen(lost, "w");
    if (f != NULL) fprintf(f, "%lld\n", (long long)size), fclose(f);
  }
  die();
}

int fdatasync(int fd) {
  static int (*real)(int);
  REAL(real, "fdatasync");
  struct fault* x = chosen(kFdatasync, fd, NULL, 0);
  if (x == NULL) {
    /* The size is taken before the sync: what is written meanwhile may not be covered. */
    struct stat st;
    int had = fstat(fd, &st) == 0;
    int r = real(fd);
    if (r == 0 && had) note_synced(&st);
    return r;
  }
  if (x->action == kLose) lose(fd);
  if (x->action == kStall) {
    stall();
    return real(fd);
  }
  if (x->action == kKill) {
    int r = real(fd);
    die();
    return r;
  }
  return (int)fail(x);
}

int ftruncate(int fd, off_t len) {
  static int (*real)(int, off_t);
  REAL(real, "ftruncate");
  struct fault* x = chosen(kFtruncate, fd, NULL, 0);
  if (x == NULL) return real(fd, len);
  if (x->action == kStall) {
    stall();
    return real(fd, len);
  }
  if (x->action == kKill) {
    int r = real(fd, len);
    die();
    return r;
  }
  return (int)fail(x);
}
