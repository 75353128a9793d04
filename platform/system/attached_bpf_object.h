#pragma once

// A compiled eBPF object loaded into the kernel with libbpf, its programs attached through links
// to the root of the cgroup-v2 hierarchy (so they see every process of the machine). The kernel
// detaches the programs when the object is destroyed or the process dies, so nothing is left
// behind by a killed program.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct bpf_object;
struct bpf_link;

namespace platform {

class AttachedBpfObject {
 public:
  // Loads the object (the bytes must outlive it), lets `beforeAttach` fill its maps (false with
  // `whyNot` set refuses), then attaches each program. Needs CAP_BPF and CAP_NET_ADMIN (or root).
  // On failure returns null and says why in `whyNot`.
  static std::unique_ptr<AttachedBpfObject> attach(const unsigned char* bytes, std::size_t size,
                                                   const char* name,
                                                   const std::function<bool(AttachedBpfObject&, std::string&)>& beforeAttach,
                                                   std::string& whyNot);
  ~AttachedBpfObject();
  AttachedBpfObject(const AttachedBpfObject&) = delete;
  AttachedBpfObject& operator=(const AttachedBpfObject&) = delete;

  // The descriptor of the map `name` (owned by this object); -1 when there is none.
  int mapFd(const char* name) const;

 private:
  AttachedBpfObject() = default;
  bpf_object* object_ = nullptr;
  std::vector<bpf_link*> links_;
};

}  // namespace platform
