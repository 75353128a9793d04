// SPDX-License-Identifier: GPL-2.0
// The network namespace an eBPF program of the filter keeps to. Each program that includes this
// has a map of its own, entry 0 of which user space sets to the namespace's cookie before the
// programs attach: other namespaces' sockets and traffic pass untouched and take no room in the
// program's maps.
#pragma once

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} watched_netns SEC(".maps");

static __always_inline int watched(void *ctx) {
  __u32 zero = 0;
  __u64 *netns = bpf_map_lookup_elem(&watched_netns, &zero);
  return netns && *netns != 0 && *netns == bpf_get_netns_cookie(ctx);
}
