// SPDX-License-Identifier: GPL-2.0
// Keeps, for each inet socket of one network namespace, the process that last made, bound,
// connected or addressed a datagram from it, and when: user space reads it by socket cookie when
// a new flow of that socket is seen. Attached to the root of the cgroup-v2 hierarchy, so every
// process of the machine passes through it; sockets of other namespaces are left alone.
//
// Only helpers that cgroup sock and sock_addr programs may call are used:
// bpf_get_socket_cookie, bpf_get_netns_cookie, bpf_get_current_pid_tgid,
// bpf_ktime_get_boot_ns and the map helpers.

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

#include "watched_netns.h"

// What user space reads; the layout is shared with socket_owner_map.cpp.
struct socket_owner {
  __u32 tgid;
  __u32 reserved;
  __u64 stamp;  // CLOCK_BOOTTIME of the event, in ns
};

// LRU: a socket whose release was never seen (the program attached after it was made) is
// forgotten once the map is full, instead of filling it for good.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 262144);
  __type(key, __u64);  // socket cookie
  __type(value, struct socket_owner);
} socket_owners SEC(".maps");

static __always_inline void record(void *ctx) {
  if (!watched(ctx)) return;
  __u64 cookie = bpf_get_socket_cookie(ctx);
  struct socket_owner owner = {
      .tgid = (__u32)(bpf_get_current_pid_tgid() >> 32),
      .reserved = 0,
      .stamp = bpf_ktime_get_boot_ns(),
  };
  bpf_map_update_elem(&socket_owners, &cookie, &owner, BPF_ANY);
}

SEC("cgroup/sock_create")
int owner_sock_create(struct bpf_sock *sk) {
  record(sk);
  return 1;
}

SEC("cgroup/post_bind4")
int owner_post_bind4(struct bpf_sock *sk) {
  record(sk);
  return 1;
}

SEC("cgroup/post_bind6")
int owner_post_bind6(struct bpf_sock *sk) {
  record(sk);
  return 1;
}

SEC("cgroup/connect4")
int owner_connect4(struct bpf_sock_addr *ctx) {
  record(ctx);
  return 1;
}

SEC("cgroup/connect6")
int owner_connect6(struct bpf_sock_addr *ctx) {
  record(ctx);
  return 1;
}

SEC("cgroup/sendmsg4")
int owner_sendmsg4(struct bpf_sock_addr *ctx) {
  record(ctx);
  return 1;
}

SEC("cgroup/sendmsg6")
int owner_sendmsg6(struct bpf_sock_addr *ctx) {
  record(ctx);
  return 1;
}

SEC("cgroup/sock_release")
int owner_sock_release(struct bpf_sock *sk) {
  if (watched(sk)) {
    __u64 cookie = bpf_get_socket_cookie(sk);
    bpf_map_delete_elem(&socket_owners, &cookie);
  }
  return 1;
}

char LICENSE[] SEC("license") = "GPL";
