# Two network namespaces joined by a veth pair, for runs on real flows that must change nothing
# outside them: "local" (10.231.0.1, fd00:231::1), where velk-filter and the programs run, and
# "remote" (10.231.0.2, fd00:231::2), with the servers. Sourced; needs root and iproute2.
#   velk_netns_sweep PREFIX      takes away PREFIX<pid>-* namespaces whose run (pid) is gone
#   velk_netns_pair_create TAG   makes TAG-local and TAG-remote; sets local_ns and remote_ns
#   velk_netns_pair_remove       kills what runs in them and takes them away
#   in_local / in_remote CMD...  runs CMD in one of them

velk_netns_sweep() {
  local ns owner
  for ns in $(ip netns list | grep -oE "^$1[0-9]+-(local|remote)"); do
    owner=${ns#"$1"}
    kill -0 "${owner%%-*}" 2>/dev/null && continue
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns"
  done
}

velk_netns_pair_create() {
  local tag=$1
  local_ns=$tag-local remote_ns=$tag-remote
  ip netns add "$local_ns" || return 1
  ip netns add "$remote_ns" || return 1
  ip link add "v-$tag" netns "$local_ns" type veth peer name "r-$tag" netns "$remote_ns" || return 1
  in_local ip link set lo up
  in_remote ip link set lo up
  in_local ip addr add 10.231.0.1/24 dev "v-$tag"
  in_remote ip addr add 10.231.0.2/24 dev "r-$tag"
  in_local ip addr add fd00:231::1/64 dev "v-$tag" nodad
  in_remote ip addr add fd00:231::2/64 dev "r-$tag" nodad
  in_local ip link set "v-$tag" up
  in_remote ip link set "r-$tag" up
}

velk_netns_pair_remove() {
  local ns
  for ns in "${local_ns:-}" "${remote_ns:-}"; do
    [ -n "$ns" ] || continue
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
  done
  # Not a bare wait: the caller may have other children that keep running.
  for ns in "${local_ns:-}" "${remote_ns:-}"; do
    [ -n "$ns" ] || continue
    for _ in $(seq 1 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
  done
  for ns in "${local_ns:-}" "${remote_ns:-}"; do
    [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
  done
  return 0
}

# nsenter, not ip netns exec: the latter mounts a sysfs of its own, without the cgroup2
# hierarchy that the socket-owner look-up attaches to.
in_local() { nsenter --net="/run/netns/$local_ns" "$@"; }
in_remote() { ip netns exec "$remote_ns" "$@"; }
