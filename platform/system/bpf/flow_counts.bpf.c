// SPDX-License-Identifier: GPL-2.0
// Exact data counts of the flows the filter follows, where the kernel keeps none of its own:
// the payload bytes of each UDP flow (socket and remote end) counted as datagrams pass the
// socket, whether a UDP socket was released, and whether a TCP socket received its peer's FIN
// (which the kernel's received-byte count of a TCP socket includes as one). Only flows user space entered in
// udp_flows are counted; the rest of the machine's traffic passes with one header read.

#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "watched_netns.h"

// Layouts shared with kernel_flow_byte_counter.cpp.
struct udp_flow_key {
  __u64 cookie;
  __u8 remote[16];  // IPv4 in the first 4 bytes
  __u16 port;       // network byte order
  __u16 family;     // AF_INET or AF_INET6
  __u32 reserved;
};

struct udp_flow_bytes {
  __u64 sent;
  __u64 received;
};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 131072);
  __type(key, struct udp_flow_key);
  __type(value, struct udp_flow_bytes);
} udp_flows SEC(".maps");

// UDP sockets of followed flows that were released: cookie -> 1. User space enters the cookie
// with 0 when it starts following; only those are marked.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 131072);
  __type(key, __u64);
  __type(value, __u64);
} udp_sockets SEC(".maps");

// What the connection's state changes told of each TCP socket: whether it opened actively (its
// SYN counts one in bytes_acked), whether the peer's FIN arrived (it counts one in
// bytes_received), and its counts when it closed, which a socket closed by a reset keeps while
// its program still holds it, out of reach of socket diagnostics.
struct tcp_state {
  __u8 active;
  __u8 fin_received;
  __u8 closed;
  __u8 reserved[5];
  __u64 bytes_received;
  __u64 bytes_acked;
};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 131072);
  __type(key, __u64);
  __type(value, struct tcp_state);
} tcp_states SEC(".maps");

#define AF_INET_ 2
#define AF_INET6_ 10

static __always_inline void count(struct __sk_buff *skb, int egress) {
  struct udp_flow_key key = {};
  __u32 headers = 0;
  __u8 first[40];
  if (skb->protocol == bpf_htons(ETH_P_IP)) {
    if (bpf_skb_load_bytes(skb, 0, first, 20) != 0 || first[9] != IPPROTO_UDP) return;
    headers = (first[0] & 0x0F) * 4;
    key.family = AF_INET_;
    __builtin_memcpy(key.remote, egress ? &first[16] : &first[12], 4);
  } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
    // Extension headers before UDP are not followed: such datagrams are not counted.
    if (bpf_skb_load_bytes(skb, 0, first, 40) != 0 || first[6] != IPPROTO_UDP) return;
    headers = 40;
    key.family = AF_INET6_;
    __builtin_memcpy(key.remote, egress ? &first[24] : &first[8], 16);
  } else {
    return;
  }
  __u16 ports[2];
  if (headers < 20 || headers > 60 || bpf_skb_load_bytes(skb, headers, ports, 4) != 0) return;
  key.port = egress ? ports[1] : ports[0];
  key.cookie = bpf_get_socket_cookie(skb);
  struct udp_flow_bytes *bytes = bpf_map_lookup_elem(&udp_flows, &key);
  if (!bytes || skb->len < headers + 8) return;
  __u64 payload = skb->len - headers - 8;
  if (egress)
    __sync_fetch_and_add(&bytes->sent, payload);
  else
    __sync_fetch_and_add(&bytes->received, payload);
}

SEC("cgroup_skb/egress")
int count_egress(struct __sk_buff *skb) {
  if (watched(skb)) count(skb, 1);
  return 1;
}

SEC("cgroup_skb/ingress")
int count_ingress(struct __sk_buff *skb) {
  if (watched(skb)) count(skb, 0);
  return 1;
}

SEC("cgroup/sock_release")
int mark_released(struct bpf_sock *sk) {
  if (sk->protocol != IPPROTO_UDP || !watched(sk)) return 1;
  __u64 cookie = bpf_get_socket_cookie(sk);
  __u64 *released = bpf_map_lookup_elem(&udp_sockets, &cookie);
  if (released) *released = 1;
  return 1;
}

// The peer's FIN arrived on the way into CLOSE_WAIT or CLOSING, or from FIN_WAIT2 to CLOSE (the
// full socket handing over to its time-wait one on the FIN; the FIN_WAIT2 time-out and a reset
// after our FIN was acknowledged end the same way, and are taken for a FIN too).
SEC("sockops")
int track_tcp(struct bpf_sock_ops *ops) {
  __u64 cookie;
  struct tcp_state *state;
  if (!watched(ops)) return 1;
  switch (ops->op) {
    case BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB:
    case BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB: {
      struct tcp_state fresh = {};
      fresh.active = ops->op == BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB;
      cookie = bpf_get_socket_cookie(ops);
      bpf_map_update_elem(&tcp_states, &cookie, &fresh, BPF_ANY);
      bpf_sock_ops_cb_flags_set(ops, ops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_STATE_CB_FLAG);
      break;
    }
    case BPF_SOCK_OPS_STATE_CB: {
      const __u32 from = ops->args[0];
      const __u32 to = ops->args[1];
      cookie = bpf_get_socket_cookie(ops);
      state = bpf_map_lookup_elem(&tcp_states, &cookie);
      if (!state) break;
      if (to == BPF_TCP_CLOSE_WAIT || to == BPF_TCP_CLOSING ||
          (from == BPF_TCP_FIN_WAIT2 && to == BPF_TCP_CLOSE)) {
        state->fin_received = 1;
      }
      if (to == BPF_TCP_CLOSE) {
        state->bytes_received = ops->bytes_received;
        state->bytes_acked = ops->bytes_acked;
        state->closed = 1;
      }
      break;
    }
  }
  return 1;
}

char LICENSE[] SEC("license") = "GPL";
