// Whether there is a TPM for this user, as opening its device or connecting
// to its socket tells: the one distinction between a machine that has no
// secure hardware for this user and secure hardware that fails. The
// program tells it when it opens the device; the module, when it connects
// to a software TPM.
#pragma once

#include <cerrno>

namespace ostrel {

enum class TpmOpening {
  reached,  // opened: from here on every failure is a failure of the TPM
  absent,   // no device, no driver behind it, or nothing listening there
  denied,   // there, but this user may not open it
  failed,   // it could not be opened for another reason, which may pass
};

// What a failure to open or connect, with `error`, says of the TPM.
inline TpmOpening openingOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case ECONNREFUSED:
    case ENOTSOCK:
      return TpmOpening::absent;
    case EACCES:
    case EPERM:
      return TpmOpening::denied;
    default:
      return TpmOpening::failed;
  }
}

}  // namespace ostrel
