// The order of the steps matters: the bounding set can be changed only while CAP_SETPCAP is
// still effective, so it goes first; the permitted set, once emptied, can never be refilled.
#include "server/privileges.h"

#include <sys/capability.h>
#include <sys/prctl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <type_traits>

namespace qor::server {
namespace {

using CapHandle = std::unique_ptr<std::remove_pointer_t<cap_t>, int (*)(void*)>;

std::string capabilityName(int capability) {
  std::unique_ptr<char, int (*)(void*)> name(cap_to_name(capability), cap_free);
  return name ? std::string(name.get()) : "capability " + std::to_string(capability);
}

class KernelCapabilityCalls final : public CapabilityCalls {
 public:
  bool MayDropBounding() override {
    CapHandle current(cap_get_proc(), cap_free);
    cap_flag_value_t value = CAP_CLEAR;
    return current && cap_get_flag(current.get(), CAP_SETPCAP, CAP_EFFECTIVE, &value) == 0 &&
           value == CAP_SET;
  }

  int LastCapability() override { return static_cast<int>(cap_max_bits()) - 1; }

  utils::Error DropBounding(int capability) override {
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
      return utils::Error(utils::ErrnoText(errno));
    return {};
  }

  utils::Error ClearAmbient() override {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
      return utils::Error(utils::ErrnoText(errno));
    }
    return {};
  }

  utils::Error ClearPermittedEffectiveInheritable() override {
    CapHandle empty(cap_init(), cap_free);
    if (!empty) return utils::Error(utils::ErrnoText(errno));
    if (cap_set_proc(empty.get()) != 0) return utils::Error(utils::ErrnoText(errno));
    return {};
  }
};

}  // namespace

CapabilityCalls& SystemCapabilityCalls() {
  static KernelCapabilityCalls calls;
  return calls;
}

utils::Error DropCapabilities(CapabilityCalls& calls) {
  if (calls.MayDropBounding()) {
    for (int capability = 0; capability <= calls.LastCapability(); ++capability) {
      if (utils::Error err = calls.DropBounding(capability)) {
        return utils::Error::Wrap("drop " + capabilityName(capability) +
                                      " from the bounding set: " + std::string(err.Message()),
                                  err);
      }
    }
  }
  if (utils::Error err = calls.ClearAmbient()) {
    return utils::Error::Wrap("clear the ambient set: " + std::string(err.Message()), err);
  }
  if (utils::Error err = calls.ClearPermittedEffectiveInheritable()) {
    return utils::Error::Wrap(
        "clear the permitted, effective and inheritable sets: " + std::string(err.Message()), err);
  }
  return {};
}

}  // namespace qor::server
