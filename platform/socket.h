/* Loopback TCP: a listening socket bound to 127.0.0.1 only, connections
 * whose peer must be on the loopback address, and sends that never raise
 * SIGPIPE. Handles are file descriptors; -1 is "none". */
#ifndef KESTROVAN_PLATFORM_SOCKET_H
#define KESTROVAN_PLATFORM_SOCKET_H

#include <stddef.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Opens a TCP socket with SO_REUSEADDR bound to 127.0.0.1:port and listening
 * with the given backlog. Returns the handle, or -1 with *err (when not null)
 * set to the errno of the failed step; *failed_step (when not null) is 0 for
 * socket(), 1 for bind() or listen(). */
int32_t platform_tcp_listen_loopback(int32_t port, int32_t backlog, int32_t* err, int32_t* failed_step);
/* The port a listening handle is bound to, or -1. */
int32_t platform_tcp_local_port(int32_t handle);
/* Waits for a connection. Returns its handle, or -1 when accept fails (also
 * after platform_tcp_shutdown on the listening handle). A connection whose
 * peer is not an IPv4 loopback address is closed and -2 is returned. */
int32_t platform_tcp_accept(int32_t listen_handle);
/* Waits at most timeout_ms until one of count handles has data to read (or
 * a connection to accept, or was closed); ready[i] becomes 1 for those.
 * Returns how many are ready, 0 after the time-out, -1 on error. */
int32_t platform_tcp_wait_readable(const int32_t* handles, int32_t count, int32_t timeout_ms, uint8_t* ready);
/* Receives up to n bytes: the count, 0 when the peer closed, -1 on error or
 * when the receive time-out passed. */
int64_t platform_tcp_recv(int32_t handle, void* buf, size_t n);
/* One send of up to n bytes without SIGPIPE: the count sent, or -1. */
int64_t platform_tcp_send(int32_t handle, const void* buf, size_t n);
/* Time-outs for blocking sends and receives, in milliseconds (0 = none). */
void platform_tcp_set_timeouts(int32_t handle, int32_t send_ms, int32_t recv_ms);
/* Stops all traffic on the handle and wakes a thread blocked in accept,
 * recv or send on it; the handle stays open until platform_tcp_close. */
void platform_tcp_shutdown(int32_t handle);
void platform_tcp_close(int32_t handle);

/* Whether a UDP port can be bound here now: an IPv4 datagram socket bound
 * to 0.0.0.0:port without socket options and closed at once. 1 bound, 0
 * refused (in use, not permitted) or no socket could be made. Nothing is
 * sent or received. */
int32_t platform_udp_port_bindable(int32_t port);

PSX_EXTERN_C_END

#endif
