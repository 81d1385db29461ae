#pragma once

#include "ForkedChild.hpp"
#include "VarnelKit/Agent/InstanceGuard.hpp"

#include <filesystem>
#include <optional>
#include <sys/types.h>
#include <unistd.h>

namespace varnel::testing {

// A process that holds the guard of `lockFile` as this process names it, as `user` (none: this
// process's), until it is ended: what a later start meets.
class GuardHolder {
public:
    GuardHolder(const std::filesystem::path& lockFile, std::optional<uid_t> user)
        : child_([address = LocalAddress::abstract(InstanceGuard::name(lockFile, ::geteuid()), ::geteuid()),
                  user] {
              if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0))
                  return 0;
              return address.listen() >= 0 ? 1 : 0;
          }) {}

    bool listening() const { return child_.report() == 1; }
    void end() { child_.end(); }

private:
    PausedChild child_;
};

} // namespace varnel::testing
