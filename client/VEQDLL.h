/*
 * VEQDLL.h: the VEQ client library, libVEQ.so.1.
 *
 * Each function makes one exchange with the VEQ service: it finds the service's socket
 * ($VEQ_SOCKET, else $XDG_RUNTIME_DIR/veq/veq.sock, else /tmp/veq-UID/veq.sock), opens one
 * connection, checks that the service runs as the caller's user or root, sends one request,
 * waits for one reply (10 seconds, or $VEQ_TIMEOUT_MS milliseconds), closes the connection
 * and returns the service's code.  It never retries and never raises a signal in the caller
 * (no SIGPIPE).  The caller's buffers are only read, and only during the call.
 *
 * Every function returns one of these codes (an APIRET; cast to int32_t for its sign):
 *
 *     0   the service carried the request out
 *   -53   the service is not running: no socket, or a stale one that refuses connections
 *   -54   the socket path cannot be examined, or it is not a socket
 *   -55   the exchange failed: send or receive failed, the reply was short or malformed,
 *         the service closed without replying, or no reply came within the deadline.
 *         The request may or may not have been carried out (a service that cannot tell
 *         whether a group reached the disk stops without answering it).
 *   -56   closing the connection failed
 *   -57   a connection could not be opened: the path is too long for a socket address,
 *         socket() or connect() failed, or the service runs as another user
 *   -70   the request is malformed: a NULL pointer, a name longer than 12 bytes, a text
 *         longer than 112 bytes, an unknown action code or a non-zero reserved argument
 *   -71   the service refused the caller: not permitted to use it, or to halt it
 *   -72   the service could not write the request's effect (disk full, log not writable);
 *         nothing was carried out
 *   -73   the service is stopping and no longer takes requests
 *   -74   the service has too many open connections (or waiters); try again
 *   -75   a wait's time passed before its event was posted (VEQWaitEvent only)
 */
#ifndef VEQDLL_H
#define VEQDLL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t APIRET;

/*
 * Resets an event.  action 4 resets, for the task named by first, every event pending
 * for it (second is ignored); 5 clears the event named by first for every task (second
 * is ignored); 6 clears, for the task named by first, the event named by second.
 * Names are NUL-terminated, 0 to 12 bytes, compared byte for byte.  reserved must be 0.
 * Sends a reset request.  Returns 0 (also when there was nothing to clear), -53 to -57,
 * -70 to -74.
 */
APIRET VEQResetEvent(int16_t action, const char *first, const char *second, uint32_t reserved);

/*
 * Posts the event named by event (NUL-terminated, 0 to 12 bytes), creating it if it is
 * new.  reserved must be 0.  Sends a signal request.  Returns 0, -53 to -57, -70 to -74.
 */
APIRET VEQSignalEvent(const char *event, uint32_t reserved);

/*
 * Adds text (NUL-terminated, 0 to 112 bytes) to the service's log as one entry.
 * Sends a note request.  Returns 0 once the entry is written, -53 to -57, -70 to -74.
 */
APIRET VEQAddToLog(const char *text);

/*
 * Tells the service to stop.  Sends a halt request.  Returns 0 once the service has
 * stopped taking connections and is finishing; -53 to -57, -71 (only the service's own
 * user and root may halt it), -72 to -74.
 */
APIRET VEQHalt(void);

/*
 * Beyond the four calls above (symbol version VEQ_1.1).
 *
 * Waits until the event named by event is pending for the task named by task: posted,
 * and posted after that task last reset it (names NUL-terminated, 0 to 12 bytes).  Returns
 * 0 at once if it already is, else as soon as a post makes it so.  Unless flags has
 * VEQ_WAIT_PEEK, the wait then consumes the event: it is cleared for that task as
 * VEQResetEvent(6, task, event, 0) would clear it, logged, and written before the 0 is
 * returned.  One post wakes one consuming waiter of each task (the one that began first)
 * and every peeking one.
 *
 * timeout_ms 0 checks once without waiting; VEQ_WAIT_FOREVER waits without limit.  When
 * the time passes first, returns -75 and consumes nothing.  $VEQ_TIMEOUT_MS bounds
 * connecting and sending as for every call; the reply may take timeout_ms longer.
 * flags: 0 or VEQ_WAIT_PEEK.  Sends a wait request.  Returns 0, -53 to -57, -70, -71,
 * -72, -73 (the service stopped while the caller waited), -74 (too many waiters), -75.
 */
#define VEQ_WAIT_FOREVER 0xFFFFFFFFu
#define VEQ_WAIT_PEEK 1u
APIRET VEQWaitEvent(const char *task, const char *event, uint32_t timeout_ms, uint32_t flags);

/*
 * Symbol version VEQ_1.2.
 *
 * As VEQWaitEvent, but a post older than max_age_s seconds (1 to VEQ_MAX_AGE_LIMIT, ten
 * years) is not pending for this wait: it neither returns at once for it nor consumes
 * it, and waits for a newer post as for none.  A post's age is the service's clock now
 * less the time the post was made (a cluster host's clock, for a post made there).
 * Returns as VEQWaitEvent; -70 also for a max_age_s out of range.  A service older than
 * this call refuses it with -70.
 */
#define VEQ_MAX_AGE_LIMIT 315360000u
APIRET VEQWaitEventFresh(const char *task, const char *event, uint32_t timeout_ms, uint32_t flags, uint32_t max_age_s);

/*
 * Symbol version VEQ_1.3.
 *
 * Waits until events named in events[0] to events[count - 1] (1 to VEQ_MAX_EVENTS distinct
 * names, each NUL-terminated, 0 to 12 bytes) are pending for the task: without VEQ_WAIT_ALL,
 * until one is, and then takes that one (of several pending, the one posted first); with it,
 * until every one is, and then takes them all at once, in one write: never some of them.
 * Taking is consuming, as VEQWaitEvent consumes, unless flags has VEQ_WAIT_PEEK. *taken (when
 * taken is not NULL) gets bit i set for each events[i] taken (peeking: found); 0 unless the
 * call returns 0.  max_age_s 0 takes a post of any age; 1 to VEQ_MAX_AGE_LIMIT as for
 * VEQWaitEventFresh.  One post wakes one consuming waiter of each task, the one that began
 * first among those it makes ready.  Returns as VEQWaitEvent; -70 also for no event, more
 * than VEQ_MAX_EVENTS, a name named twice or unknown flags.  A service older than this call
 * refuses it with -70.
 */
#define VEQ_WAIT_ALL 4u
#define VEQ_MAX_EVENTS 8
APIRET VEQWaitEvents(const char *task, const char *const *events, uint32_t count, uint32_t timeout_ms, uint32_t flags,
                     uint32_t max_age_s, uint32_t *taken);

/*
 * Symbol version VEQ_1.3.
 *
 * Waits as VEQWaitEvents (flags: 0 or VEQ_WAIT_ALL), but holds what it takes instead of
 * consuming it, for a job run before the post counts as consumed.  While held, no other
 * wait of the task takes it (other tasks are not affected); the hold lasts as long as its
 * connection (close-on-exec), without a time limit.  *hold gets a handle for VEQEndHold,
 * which names that connection for this library alone: not a descriptor to use.  On 0,
 * *deliveries (when not NULL) gets how many times holds have delivered it to the task since
 * the task last consumed it or was reset for it, this one counted (at most 255; of several
 * taken, the most).  The caller then ends the hold with VEQEndHold, once.  A process holds
 * at most 256 at once; past that, the hold is let go and -74 returned.
 *
 * VEQEndHold ends it: VEQ_HOLD_DONE consumes the posts held, written before it returns 0
 * (a post made since stays pending); VEQ_HOLD_RELEASE lets them go, pending again for the
 * task; VEQ_HOLD_GIVE_UP consumes them and logs that the task gave them up.  Its
 * connection is closed in every case.  A handle that is not a live hold of this library
 * (one ended already, or any other number) returns -70 and closes nothing.  A hold whose
 * connection closes without an end (the caller died) is released.  Returns 0, -53 to -57
 * (the outcome of a done is then not known), -70, -72 (not written: released), -73 (the
 * service stopped: released).  A service older than these calls refuses the hold with
 * -70.  A cluster host holds as one service does, for every host: the hold lives under the
 * host's lease, and a host that dies lets it go.
 */
#define VEQ_HOLD_DONE 1u
#define VEQ_HOLD_RELEASE 2u
#define VEQ_HOLD_GIVE_UP 3u
APIRET VEQHoldEvents(const char *task, const char *const *events, uint32_t count, uint32_t timeout_ms, uint32_t flags,
                     uint32_t max_age_s, uint32_t *taken, uint32_t *deliveries, int32_t *hold);
APIRET VEQEndHold(int32_t hold, uint32_t outcome);

/*
 * Symbol version VEQ_1.4: for a keeper of the job, as VEQWAIT is.
 *
 * VEQHoldEventsInfo holds as VEQHoldEvents, and fills *info: the deliveries of what it took,
 * whole (this one counted; of several taken, the most), and the post's time in Unix
 * milliseconds (of several taken, the latest; 0 when the service does not know it).  A
 * service older than this call refuses it with -70.
 *
 * VEQHoldBeat tells the service that the holder is alive and waits up to wait_ms for its
 * word on the hold.  With lease_s (not 0) the hold is the holder's only while it beats at
 * least every lease_s seconds: one silent for longer (frozen, say) loses it, and its post
 * is pending again.  Returns 0 while the hold is still the holder's (the time passed, or a
 * signal came), or, once the hold has ended on the service's side, why: -72 it was lost (a
 * cluster host's lease ended; another host may take the post), -73 the service stops, -75
 * the lease passed; the job should then be ended, and VEQEndHold answers the same.  -55
 * when the connection closed without a word; -70 for a handle that is no live hold.
 *
 * VEQHoldFd puts in *fd the descriptor on which the service's word on the hold comes, for a
 * keeper that waits on more than the service: it becomes readable once the hold has ended
 * on the service's side (VEQHoldBeat with wait_ms 0 then says why).  It stays the
 * library's: not to be read, written or closed.  -70 for a handle that is no live hold.
 *
 * VEQEndHoldWith ends a hold as VEQEndHold does, and may say more: with VEQ_HOLD_RELEASE or
 * VEQ_HOLD_GIVE_UP, retry_ms (not 0) keeps the post from the task for that long, doubled
 * with each delivery up to retry_max_ms (0: no more than retry_ms), for every waiter of the
 * task; with VEQ_HOLD_GIVE_UP, dead_letter (not NULL, 0 to 12 bytes) names an event that
 * the service posts in the same write as the give-up.  -70 for a retry with
 * VEQ_HOLD_DONE, a dead letter without VEQ_HOLD_GIVE_UP, or retry_max_ms below retry_ms
 * (the hold stays live then).
 */
typedef struct VEQHoldInfo {
  uint32_t deliveries;
  uint32_t reserved; /* 0 */
  int64_t posted_ms;
} VEQHoldInfo;
APIRET VEQHoldEventsInfo(const char *task, const char *const *events, uint32_t count, uint32_t timeout_ms,
                         uint32_t flags, uint32_t max_age_s, uint32_t *taken, VEQHoldInfo *info, int32_t *hold);
APIRET VEQHoldBeat(int32_t hold, uint32_t lease_s, uint32_t wait_ms);
APIRET VEQHoldFd(int32_t hold, int *fd);
APIRET VEQEndHoldWith(int32_t hold, uint32_t outcome, uint32_t retry_ms, uint32_t retry_max_ms,
                      const char *dead_letter);

#ifdef __cplusplus
}
#endif

#endif /* VEQDLL_H */
