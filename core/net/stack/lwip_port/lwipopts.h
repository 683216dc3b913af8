/* The build options of the lwIP that cmake/lwip.cmake compiles from
 * Debian's source (third_party/lwip). The stack layer (lwip_stack.cpp)
 * uses lwIP's raw API only, from its own threads under the core lock, so
 * the sequential and socket APIs are not built. */
#ifndef KRAV_LWIPOPTS_H
#define KRAV_LWIPOPTS_H

/* Seen by the glue: a build that picked up another lwipopts.h fails. */
#define KRAV_LWIPOPTS 1

/* lwIP has a thread of its own (its timers) and callers lock its core. */
#define NO_SYS 0
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0

/* Memory from malloc: nothing is reserved for connections that do not
 * exist, and an idle connection costs only its control block. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_USE_POOLS 0
#if defined __LP64__
#define MEM_ALIGNMENT 8
#else
#define MEM_ALIGNMENT 4
#endif

/* A packet goes to an interface's output in one piece. */
#define LWIP_NETIF_TX_SINGLE_PBUF 1

#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

#define ARP_QUEUEING 1
#define ARP_QUEUE_LEN 10

#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 0

/* No forwarding between interfaces: every packet a connection or endpoint
 * wants is addressed to the interface it arrives on (the TUN inbound's
 * rewritten ones too). Debian's build forwarded, so a tunnel's peer could
 * send into the host through the TUN inbound's interface. */
#define IP_FORWARD 0

#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_FORWARD 0
#define MEMP_NUM_MLD6_GROUP 16
#define LWIP_IPV6_NUM_ADDRESSES 6

/* TCP. glibc's <netinet/tcp.h> names a socket option TCP_MSS too. */
#undef TCP_MSS
#define TCP_MSS 1460
/* A receive window for a fast link: 2 MiB, scaled by 2^6 (Debian's build
 * had 64 KiB scaled by one bit, 128 KiB at most). It costs nothing until
 * data arrives: the glue hands what lwIP received back to the window at
 * once while its own queue is short, so the window only tells the peer
 * how far it may run ahead. */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 6
#define TCP_WND (2 * 1024 * 1024)
/* What a connection may have unacknowledged (and its first slow-start
 * threshold), with the segment queue to hold it; a limit, not memory
 * reserved. The stack device's dials set their own per connection. */
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
/* Only the socket API reads it; lwIP wants it within 16 bits. */
#define TCP_SNDLOWAT (32 * 1024)
/* Selective acknowledgements of what arrived out of order, so a sender
 * that lost a few segments of a large window resends only those. Each
 * connection keeps this many ranges (8 bytes each). */
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4

/* No checksum while tcp_write copies: lwIP's copy would sum the data in a
 * second pass anyway, and the TUN inbound's interface leaves TCP's sums to
 * the kernel (the offload header asks it to finish them), so its data is
 * never summed at all. Where they are made, tcp_output_segment makes them. */
#define LWIP_CHECKSUM_ON_COPY 0
/* Checks and sums switched per interface: the TUN inbound's input skips
 * the checks for packets the local kernel wrote (it tells so in their
 * offload header), and with offloads its TCP sends no sums (the kernel
 * finishes them); the stack device's packets are always checked and
 * summed. */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0

#define LWIP_TCP_KEEPALIVE 1
#define SO_REUSE 1
#define LWIP_MULTICAST_TX_OPTIONS 1

#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define LWIP_IPV4 1
#define LWIP_ICMP 1
#define LWIP_IGMP 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_UDPLITE 1
#define LWIP_TCP 1
#define LWIP_IPV6 1
#define LWIP_ICMP6 1
#define LWIP_IPV6_MLD 1

/* A failed argument check returns an error rather than aborting. */
#define LWIP_NOASSERT_ON_ERROR 1

/* The unix port's core lock and its check (port/sys_arch.c). */
#ifdef __cplusplus
extern "C" {
#endif
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
#ifdef __cplusplus
}
#endif
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()

#endif /* KRAV_LWIPOPTS_H */
